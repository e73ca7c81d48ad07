/*
 * Produces on-disk chain fixtures by running the tarnel-chain-fixture program under an exclusive
 * per-length file lock, then copies their two files into data directories. TNCopyChainFixture
 * calls TNChainFixture first, so it copies only after the writer has finished.
 */
#include "chain_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_program.h"

std::filesystem::path TNChainFixture(uint32_t blocks) {
  const std::filesystem::path fixtures =
      std::filesystem::path(TARNEL_BIN_DIR).parent_path() / "fixtures";
  const std::filesystem::path dir = fixtures / ("chain-" + std::to_string(blocks));
  // Tests run as parallel processes: one writes the fixture while the others wait for it, rather
  // than copying a half-written one.
  std::filesystem::create_directories(fixtures);
  // There is one lock file per length, so fixtures of different lengths can be written at the same
  // time.
  int lock = ::open((fixtures / ("chain-" + std::to_string(blocks) + ".lock")).c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::perror("tarnel-chain-fixture lock");
    std::abort();
  }
  TNProgramRun run;
  run.arguments = {std::to_string(blocks), dir.string()};
  run.timeout = std::chrono::minutes(30);
  // The program runs on every call while the lock is held, so a waiting process proceeds only
  // after the writer finishes.
  TNProgramResult result = TNRunProgram(TNTestBinary("tarnel-chain-fixture"), run);
  ::close(lock);  // releases the lock
  if (result.status != 0) {
    std::fprintf(stderr, "tarnel-chain-fixture failed: %s\n", result.err.c_str());
    std::abort();
  }
  return dir;
}

void TNCopyChainFixture(uint32_t blocks, const std::filesystem::path& dataDir) {
  namespace fs = std::filesystem;
  const fs::path fixture = TNChainFixture(blocks);
  fs::create_directories(dataDir);
  // The permissions are set after creation, so a directory that already existed is restricted too.
  fs::permissions(dataDir, fs::perms::owner_all);
  for (const char* name : {"blocks.dat", "wallet.dat"}) {
    // overwrite_existing lets the same data directory be refilled from the fixture.
    fs::copy_file(fixture / name, dataDir / name, fs::copy_options::overwrite_existing);
    fs::permissions(dataDir / name, fs::perms::owner_read | fs::perms::owner_write);
  }
}
