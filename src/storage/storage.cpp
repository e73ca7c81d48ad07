/*
 * Creates the data directory and ties a TNStorage to the block log and UTXO snapshot paths inside
 * it. Most methods forward to the block_log and utxo_snapshot functions with the stored path.
 * appendBlock adds the only state, _blockLogCut, a length to cut blocks.dat back to when a failed
 * append leaves extra bytes. Each later append runs finishBlockLogCut first and writes nothing
 * until that cut succeeds.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_io.h"
#include "storage/atomic_file.h"
#include "storage/block_log.h"
#include "storage/utxo_snapshot.h"

namespace {

// Like `mkdir -p -m 0700`: each missing component is made owner-only, existing ones are left
// alone. Each new name is flushed into its parent directory: until then a power loss may undo it,
// and every file later made and flushed inside would go with it.
bool createDirectories(const std::filesystem::path& dataDir, TNError* error) {
  std::filesystem::path partial;
  // Walks the path one component at a time, so for a/b/c it handles a, then a/b, then a/b/c.
  for (const std::filesystem::path& component : dataDir) {
    std::filesystem::path parent = partial;
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The process umask may have narrowed the mode further than the owner needs.
      ::chmod(partial.c_str(), 0700);
      // The parent is synced so the new directory entry survives a power loss.
      TNSyncDirectory(parent);
      continue;
    }
    int code = errno;
    struct stat info {};
    // An existing directory is accepted without touching its mode, so a 0750 directory stays 0750.
    if (code == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST on something that is not a directory, such as a plain file in the path, is reported
    // as ENOTDIR.
    if (code == EEXIST) code = ENOTDIR;
    return TNFail(error, "Tarnel.Storage",
                  "cannot create directory " + dataDir.string() + ": " + std::strerror(code), code);
  }
  return true;
}

}  // namespace

// _blocksPath and _utxoPath are built from dataDir before it is moved into _dataDir; this holds
// only while they are declared before _dataDir, since members initialize in declaration order.
TNStorage::TNStorage(std::filesystem::path dataDir)
    : _blocksPath(dataDir / TNBlockLogFileName),
      _utxoPath(dataDir / TNUTXOSnapshotFileName),
      _dataDir(std::move(dataDir)) {}

std::shared_ptr<TNStorage> TNStorage::createWithDataDir(const std::filesystem::path& dataDir,
                                                        TNError* error) {
  if (dataDir.empty()) {
    TNFail(error, "Tarnel.Storage", "cannot create directory: empty path", ENOENT);
    return nullptr;
  }
  if (!createDirectories(dataDir, error)) return nullptr;
  // The constructor is private, so the shared_ptr is built from new rather than make_shared.
  return std::shared_ptr<TNStorage>(new TNStorage(dataDir));
}

std::optional<uint64_t> TNStorage::appendBlock(const TNBlock& block, TNError* error) {
  if (_blockLogCut && !finishBlockLogCut(error)) return std::nullopt;
  struct stat before {};
  // The log length before the append; a missing log counts as 0.
  const uint64_t length =
      ::stat(_blocksPath.c_str(), &before) == 0 ? static_cast<uint64_t>(before.st_size) : 0;
  if (std::optional<uint64_t> position = TNAppendToBlockLog(_blocksPath, block, error)) {
    return position;
  }
  struct stat after {};
  // A length that still differs after the failure means bytes were left behind: a 300-byte log
  // left at 350 sets _blockLogCut to 300, and the next append truncates to 300 first.
  if (::stat(_blocksPath.c_str(), &after) == 0 && static_cast<uint64_t>(after.st_size) != length) {
    _blockLogCut = length;
  }
  return std::nullopt;
}

bool TNStorage::finishBlockLogCut(TNError* error) {
  int fd = ::open(_blocksPath.c_str(), O_WRONLY | O_CLOEXEC);
  bool cut = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(*_blockLogCut)) == 0 && ::fsync(fd) == 0;
  // errno is taken before close, so close cannot change the reported reason.
  int code = errno;
  if (fd >= 0) ::close(fd);
  if (!cut) {
    return TNFail(
        error, "Tarnel.Storage",
        "cannot remove a failed record from " + _blocksPath.string() + ": " + std::strerror(code),
        code);
  }
  // Cleared only after truncate and fsync both succeed, so a failed cut is tried again at the next
  // append.
  _blockLogCut.reset();
  return true;
}

std::unique_ptr<TNBlockLogReader> TNStorage::openBlockLog(TNError* error) const {
  return TNBlockLogReader::open(_blocksPath, error);
}

std::optional<std::filesystem::path> TNStorage::cutBlockLogTail(uint64_t soundLength,
                                                                TNError* error) {
  return TNCutBlockLogTail(_blocksPath, soundLength, error);
}

TNBlockRef TNStorage::blockAtPosition(uint64_t position, TNError* error) const {
  return TNReadBlockLogRecord(_blocksPath, position, error);
}

std::vector<TNBlockRef> TNStorage::loadBlocksWithTruncatedBytes(
    uint64_t* outTruncated, std::optional<std::filesystem::path>* outDroppedCopy) {
  TNBlockLogLoad load = TNLoadBlockLog(_blocksPath);
  if (outTruncated) *outTruncated = load.bytesDropped;
  if (outDroppedCopy) *outDroppedCopy = load.droppedCopy;
  return std::move(load.blocks);
}

bool TNStorage::saveUTXOSnapshot(const TNUTXOView& utxo, TNByteView tipHash, uint32_t height) {
  std::optional<TNBytes> body = utxoSnapshotBody(utxo, tipHash, height);
  return body && writeUTXOSnapshotBody(std::move(*body));
}

std::optional<TNBytes> TNStorage::utxoSnapshotBody(const TNUTXOView& utxo, TNByteView tipHash,
                                                   uint32_t height) const {
  return TNEncodeUTXOSnapshotBody(utxo, tipHash, height);
}

bool TNStorage::writeUTXOSnapshotBody(TNBytes body) const {
  TNSealUTXOSnapshot(body);
  return TNReplaceFileAtomically(_utxoPath, body);
}

std::optional<TNUTXOView> TNStorage::loadUTXOSnapshotForTip(TNByteView tipHash,
                                                            uint32_t height) const {
  // SIZE_MAX sets no size cap; any failed read, a missing file included, gives nothing.
  TNFileRead<TNBytes> image = TNReadRegularFileBytes(_utxoPath, SIZE_MAX);
  if (!image.ok()) return std::nullopt;
  return TNDecodeUTXOSnapshot(image.contents, tipHash, height);
}
