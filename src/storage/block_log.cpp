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
                                                     TNByteView tail, int* code) {
  const std::string base = logPath.string() + ".dropped-" + std::to_string(std::time(nullptr));
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::filesystem::path candidate = attempt == 0 ? base : base + "." + std::to_string(attempt);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *code = errno;
      return std::nullopt;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && TNWriteAll(fd, tail) && ::fsync(fd) == 0;
    *code = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(candidate.c_str());
      return std::nullopt;
    }
    TNSyncDirectory(logPath.parent_path());
    return candidate;
  }
  *code = EEXIST;
  return std::nullopt;
}

bool fail(TNError* error, std::string message, int64_t code = 1) {
  return TNFail(error, "Tarnel.Storage", std::move(message), code);
}

bool failReading(TNError* error, const std::filesystem::path& path, int code) {
  return fail(error, "cannot read " + path.string() + ": " + std::strerror(code), code);
}

bool truncateFile(const std::filesystem::path& path, uint64_t length, TNError* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(error, "cannot open " + path.string() + ": " + std::strerror(errno), errno);
  bool cut = ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
  int code = errno;
  ::close(fd);
  if (!cut) return fail(error, "cannot cut " + path.string() + ": " + std::strerror(code), code);
  return true;
}

// A sound record's payload length from its 40-byte header, when magic and length are right and
// the payload fits in `available` bytes.
std::optional<uint32_t> recordLength(const uint8_t* header, uint64_t available) {
  if (std::memcmp(header, TNBlockLogMagic, sizeof TNBlockLogMagic) != 0) return std::nullopt;
  uint32_t length = readU32(header + 4);
  if (length < 1 || length > TNBlockLogMaxPayload || length > available) return std::nullopt;
  return length;
}

// The block of a record whose header and payload are in memory; null when the checksum or the
// block is bad.
TNBlockRef blockOfRecord(const uint8_t* header, TNByteView payload) {
  if (!TNConstantTimeEqual(TNByteView(TNSHA256(payload)), TNByteView(header + 8, 32))) {
    return nullptr;
  }
  return TNBlock::blockFromData(payload);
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
    std::optional<uint32_t> length =
        recordLength(record, contents.size() - offset - TNBlockLogRecordHeaderSize);
    if (!length) break;
    TNBlockRef block =
        blockOfRecord(record, TNByteView(record + TNBlockLogRecordHeaderSize, *length));
    if (!block) break;
    scan.blocks.push_back(std::move(block));
    offset += TNBlockLogRecordHeaderSize + *length;
  }
  scan.soundLength = offset;
  return scan;
}

std::optional<uint64_t> TNAppendToBlockLog(const std::filesystem::path& path, const TNBlock& block,
                                           TNError* error) {
  TNBytes payload = block.serialize();
  if (payload.empty() || payload.size() > TNBlockLogMaxPayload) {
    fail(error, "refusing to store invalid-size block");
    return std::nullopt;
  }
  TNBytes record = TNBlockLogRecord(payload);

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    fail(error, "cannot open " + path.string() + ": " + std::strerror(code), code);
    return std::nullopt;
  }
  // Appends are only ever made by one writer, so the record begins where the file ends now.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    fail(error, "cannot open " + path.string() + ": " + std::strerror(code), code);
    return std::nullopt;
  }
  if ((info.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  if (!TNWriteAll(fd, record)) {
    int code = errno;
    // A partly written record would hide every later record from the next load; put the file
    // back the way it was.
    ::ftruncate(fd, info.st_size);
    ::close(fd);
    fail(error, std::string("write failed: ") + std::strerror(code), code);
    return std::nullopt;
  }
  // A log made (or found empty) by this append also needs its name flushed into the directory,
  // or a power loss could take the whole file, with the blocks reported as stored, away.
  bool flushed = ::fsync(fd) == 0 && (info.st_size > 0 || TNSyncDirectory(path.parent_path()));
  if (!flushed) {
    int code = errno;
    // The caller treats the block as not stored; the file must not keep it either, or the next
    // start would load a block the node never reported.
    if (::ftruncate(fd, info.st_size) == 0) ::fsync(fd);
    ::close(fd);
    fail(error, std::string("fsync failed: ") + std::strerror(code), code);
    return std::nullopt;
  }
  ::close(fd);
  return static_cast<uint64_t>(info.st_size);
}

TNBlockLogReader::TNBlockLogReader(std::filesystem::path path, int fd, uint64_t size)
    : _path(std::move(path)), _fd(fd), _size(size) {}

TNBlockLogReader::~TNBlockLogReader() {
  if (_fd >= 0) ::close(_fd);
}

std::unique_ptr<TNBlockLogReader> TNBlockLogReader::open(const std::filesystem::path& path,
                                                         TNError* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    return std::unique_ptr<TNBlockLogReader>(new TNBlockLogReader(path, -1, 0));
  }
  if (fd < 0) {
    failReading(error, path, errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int code = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    fail(error, "cannot read " + path.string() + ": not a regular file", code);
    return nullptr;
  }
  return std::unique_ptr<TNBlockLogReader>(
      new TNBlockLogReader(path, fd, static_cast<uint64_t>(info.st_size)));
}

bool TNBlockLogReader::readAt(uint64_t offset, uint8_t* buffer, size_t length,
                              TNError* error) const {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(_fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // The file was measured when opened; coming up short of that is a failure, not an end.
    if (n <= 0) return failReading(error, _path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<uint64_t> TNBlockLogReader::countRecords(TNError* error) {
  uint64_t count = 0;
  uint64_t offset = 0;
  uint8_t header[TNBlockLogRecordHeaderSize];
  while (_size - offset >= TNBlockLogRecordHeaderSize) {
    if (!readAt(offset, header, sizeof header, error)) return std::nullopt;
    std::optional<uint32_t> length =
        recordLength(header, _size - offset - TNBlockLogRecordHeaderSize);
    if (!length) break;
    count++;
    offset += TNBlockLogRecordHeaderSize + *length;
  }
  return count;
}

std::optional<std::vector<TNStoredBlock>> TNBlockLogReader::nextBlocks(size_t count,
                                                                       TNError* error) {
  std::vector<TNStoredBlock> blocks;
  TNBytes record;
  while (!_ended && blocks.size() < count) {
    if (_size - _offset < TNBlockLogRecordHeaderSize) {
      _ended = true;
      break;
    }
    uint8_t header[TNBlockLogRecordHeaderSize];
    if (!readAt(_offset, header, sizeof header, error)) return std::nullopt;
    std::optional<uint32_t> length =
        recordLength(header, _size - _offset - TNBlockLogRecordHeaderSize);
    if (!length) {
      _ended = true;
      break;
    }
    record.resize(*length);
    if (!readAt(_offset + TNBlockLogRecordHeaderSize, record.data(), record.size(), error)) {
      return std::nullopt;
    }
    TNBlockRef block = blockOfRecord(header, record);
    if (!block) {
      _ended = true;
      break;
    }
    blocks.push_back(TNStoredBlock{std::move(block), _offset});
    _offset += TNBlockLogRecordHeaderSize + *length;
  }
  return blocks;
}

TNBlockRef TNReadBlockLogRecord(const std::filesystem::path& path, uint64_t position,
                                TNError* error) {
  std::unique_ptr<TNBlockLogReader> reader = TNBlockLogReader::open(path, error);
  if (!reader) return nullptr;
  uint8_t header[TNBlockLogRecordHeaderSize];
  auto damaged = [&] {
    fail(error, "block log record at " + std::to_string(position) + " is damaged");
    return nullptr;
  };
  if (position > reader->fileSize() || reader->fileSize() - position < sizeof header) {
    return damaged();
  }
  if (!reader->readAt(position, header, sizeof header, error)) return nullptr;
  std::optional<uint32_t> length =
      recordLength(header, reader->fileSize() - position - TNBlockLogRecordHeaderSize);
  if (!length) return damaged();
  TNBytes payload(*length);
  if (!reader->readAt(position + sizeof header, payload.data(), payload.size(), error)) {
    return nullptr;
  }
  TNBlockRef block = blockOfRecord(header, payload);
  return block ? block : damaged();
}

std::optional<std::filesystem::path> TNCutBlockLogTail(const std::filesystem::path& path,
                                                       uint64_t soundLength, TNError* error) {
  TNFileRead<TNBytes> read = TNReadRegularFileBytes(path, SIZE_MAX);
  if (!read.ok()) {
    failReading(error, path, read.savedErrno ? read.savedErrno : EIO);
    return std::nullopt;
  }
  if (soundLength >= read.contents.size()) {
    fail(error, "nothing to cut from " + path.string());
    return std::nullopt;
  }
  // Later records may still be good even though the log cannot be read past the damage: keep
  // every dropped byte in a side file first, and cut the log only once that copy is safe.
  TNByteView tail(read.contents.data() + soundLength, read.contents.size() - soundLength);
  int code = EIO;
  std::optional<std::filesystem::path> copy = keepDroppedTail(path, tail, &code);
  if (!copy) {
    fail(error,
         "cannot keep the damaged tail of " + path.string() + " aside: " + std::strerror(code),
         code);
    return std::nullopt;
  }
  if (!truncateFile(path, soundLength, error)) return std::nullopt;
  return copy;
}

TNBlockLogLoad TNLoadBlockLog(const std::filesystem::path& path) {
  TNBlockLogLoad load;
  // Anything but a regular file, or a failed read, gives no blocks and leaves the file as it is.
  std::unique_ptr<TNBlockLogReader> reader = TNBlockLogReader::open(path);
  if (!reader) return load;
  for (;;) {
    std::optional<std::vector<TNStoredBlock>> run = reader->nextBlocks(1024);
    if (!run) return TNBlockLogLoad{};
    if (run->empty()) break;
    for (TNStoredBlock& stored : *run) load.blocks.push_back(std::move(stored.block));
  }
  if (reader->soundLength() == reader->fileSize()) return load;
  load.bytesDropped = reader->fileSize() - reader->soundLength();
  load.droppedCopy = TNCutBlockLogTail(path, reader->soundLength());
  return load;
}
