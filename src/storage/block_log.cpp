#include "storage/block_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/codec.h"
#include "core/hash.h"
#include "core/secret.h"
#include "platform/file_io.h"
#include "storage/atomic_file.h"

namespace {

uint32_t readU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// Copies `tail` to a new owner-only file beside the log, named after the current time, with a
// numeric suffix when that name is taken. Nothing when the copy is not complete and flushed.
std::optional<std::filesystem::path> keepDroppedTail(const std::filesystem::path& logPath,
                                                     TNByteView tail) {
  const std::string base = logPath.string() + ".dropped-" + std::to_string(std::time(nullptr));
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::filesystem::path candidate = attempt == 0 ? base : base + "." + std::to_string(attempt);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && TNWriteAll(fd, tail) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(candidate.c_str());
      return std::nullopt;
    }
    TNSyncDirectory(logPath.parent_path());
    return candidate;
  }
  return std::nullopt;
}

void truncateFile(const std::filesystem::path& path, uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(length)) == 0) ::fsync(fd);
  ::close(fd);
}

bool fail(TNError* error, std::string message) {
  return TNFail(error, "Tarnel.Storage", std::move(message));
}

}  // namespace

TNBytes TNBlockLogRecord(TNByteView payload) {
  TNByteWriter writer;
  writer.reserve(TNBlockLogRecordHeaderSize + payload.size());
  writer.appendData(TNBlockLogMagic);
  writer.appendU32(static_cast<uint32_t>(payload.size()));
  writer.appendData(TNSHA256(payload));
  writer.appendData(payload);
  return std::move(writer).data();
}

TNBlockLogScan TNScanBlockLog(TNByteView contents) {
  TNBlockLogScan scan;
  uint64_t offset = 0;
  while (contents.size() - offset >= TNBlockLogRecordHeaderSize) {
    const uint8_t* record = contents.data() + offset;
    if (std::memcmp(record, TNBlockLogMagic, sizeof TNBlockLogMagic) != 0) break;
    uint32_t length = readU32(record + 4);
    uint64_t available = contents.size() - offset - TNBlockLogRecordHeaderSize;
    if (length < 1 || length > TNBlockLogMaxPayload || length > available) break;
    TNByteView payload(record + TNBlockLogRecordHeaderSize, length);
    if (!TNConstantTimeEqual(TNByteView(TNSHA256(payload)), TNByteView(record + 8, 32))) break;
    TNBlockRef block = TNBlock::blockFromData(payload);
    if (!block) break;
    scan.blocks.push_back(std::move(block));
    offset += TNBlockLogRecordHeaderSize + length;
  }
  scan.soundLength = offset;
  return scan;
}

bool TNAppendToBlockLog(const std::filesystem::path& path, const TNBlock& block, TNError* error) {
  TNBytes payload = block.serialize();
  if (payload.empty() || payload.size() > TNBlockLogMaxPayload) {
    return fail(error, "refusing to store invalid-size block");
  }
  TNBytes record = TNBlockLogRecord(payload);

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    return TNFail(error, "Tarnel.Storage",
                  "cannot open " + path.string() + ": " + std::strerror(code), code);
  }
  struct stat info {};
  bool sized = ::fstat(fd, &info) == 0;
  if (sized && (info.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  if (!TNWriteAll(fd, record)) {
    int code = errno;
    // A partly written record would hide every later record from the next load; put the file
    // back the way it was.
    if (sized) ::ftruncate(fd, info.st_size);
    ::close(fd);
    return TNFail(error, "Tarnel.Storage", std::string("write failed: ") + std::strerror(code),
                  code);
  }
  // A log made (or found empty) by this append also needs its name flushed into the directory,
  // or a power loss could take the whole file, with the blocks reported as stored, away.
  bool flushed =
      ::fsync(fd) == 0 && (!sized || info.st_size > 0 || TNSyncDirectory(path.parent_path()));
  if (!flushed) {
    int code = errno;
    // The caller treats the block as not stored; the file must not keep it either, or the next
    // start would load a block the node never reported.
    if (sized && ::ftruncate(fd, info.st_size) == 0) ::fsync(fd);
    ::close(fd);
    return TNFail(error, "Tarnel.Storage", std::string("fsync failed: ") + std::strerror(code),
                  code);
  }
  ::close(fd);
  return true;
}

TNBlockLogLoad TNLoadBlockLog(const std::filesystem::path& path) {
  TNBlockLogLoad load;
  // No size limit: the log is read whole. Anything but a regular file, or a failed read, gives no
  // blocks and leaves the file as it is.
  TNFileRead<TNBytes> read = TNReadRegularFileBytes(path, SIZE_MAX);
  if (!read.ok()) return load;
  const TNBytes& contents = read.contents;
  TNBlockLogScan scan = TNScanBlockLog(contents);
  load.blocks = std::move(scan.blocks);
  if (scan.soundLength == contents.size()) return load;

  load.bytesDropped = contents.size() - scan.soundLength;
  // Later records may still be good even though the log cannot be read past the damage: keep
  // every dropped byte in a side file first, and cut the log only once that copy is safe.
  TNByteView tail(contents.data() + scan.soundLength, load.bytesDropped);
  load.droppedCopy = keepDroppedTail(path, tail);
  if (load.droppedCopy) truncateFile(path, scan.soundLength);
  return load;
}
