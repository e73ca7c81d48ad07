// tarnel.conf parsing over arbitrary file contents: never crash; a config is either returned with
// a port in range or refused with a message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz.h"
#include "node/config.h"

namespace {

const std::filesystem::path& dataDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(dataDir() / "tarnel.conf", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Owner-only, as the node writes it: a file others could write is refused before it is parsed.
  ::chmod((dataDir() / "tarnel.conf").c_str(), 0600);
  TNError error;
  int32_t portOverride = size > 0 ? static_cast<int32_t>(data[0]) * 300 - 1 : 0;
  std::optional<TNNodeConfig> config =
      TNNodeConfig::configWithDataDir(dataDir(), portOverride, &error);
  if (config) {
    TN_FUZZ_REQUIRE(config->rpcPort() >= 1024);
  } else {
    TN_FUZZ_REQUIRE(error.domain == "Tarnel.Node" && !error.message.empty());
  }
  return 0;
}
