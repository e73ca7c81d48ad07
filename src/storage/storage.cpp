#include "storage/storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_io.h"
#include "storage/atomic_file.h"
#include "storage/block_log.h"
#include "storage/utxo_snapshot.h"

namespace {

// Like `mkdir -p -m 0700`: each missing component is made owner-only, existing ones are left
// alone.
bool createDirectories(const std::filesystem::path& dataDir, TNError* error) {
  std::filesystem::path partial;
  for (const std::filesystem::path& component : dataDir) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The process umask may have narrowed the mode further than the owner needs.
      ::chmod(partial.c_str(), 0700);
      continue;
    }
    int code = errno;
    struct stat info {};
    if (code == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (code == EEXIST) code = ENOTDIR;
    return TNFail(error, "Tarnel.Storage",
                  "cannot create directory " + dataDir.string() + ": " + std::strerror(code), code);
  }
  return true;
}

}  // namespace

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
  return std::shared_ptr<TNStorage>(new TNStorage(dataDir));
}

std::optional<uint64_t> TNStorage::appendBlock(const TNBlock& block, TNError* error) {
  return TNAppendToBlockLog(_blocksPath, block, error);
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
  std::optional<TNBytes> image = TNEncodeUTXOSnapshot(utxo, tipHash, height);
  return image && TNReplaceFileAtomically(_utxoPath, *image);
}

std::optional<TNUTXOView> TNStorage::loadUTXOSnapshotForTip(TNByteView tipHash,
                                                            uint32_t height) const {
  TNFileRead<TNBytes> image = TNReadRegularFileBytes(_utxoPath, SIZE_MAX);
  if (!image.ok()) return std::nullopt;
  return TNDecodeUTXOSnapshot(image.contents, tipHash, height);
}
