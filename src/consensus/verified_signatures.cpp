/*
 * Keeps one process-wide, mutex-guarded set of SHA-256 entries, one per verified (public key,
 * signature, digest) triple, so a later check can use the earlier verdict. Each call hashes its
 * triple with entryFor before taking the lock, which keeps hashing outside the lock. An atomic
 * copy of the set's size lets take and contains return early, without hashing, when nothing is
 * stored.
 */
#include "consensus/verified_signatures.h"

#include <cstring>

#include "core/codec.h"

TNVerifiedSignatures& TNVerifiedSignatures::shared() {
  // A function-local static is built on the first call, and the language makes that initialization
  // thread-safe.
  static TNVerifiedSignatures memory;
  return memory;
}

size_t TNVerifiedSignatures::EntryHash::operator()(const TNHash256& entry) const noexcept {
  size_t bits;
  // Entries are already SHA-256 outputs, so their leading bytes serve as the bucket hash; memcpy
  // avoids an unaligned read.
  std::memcpy(&bits, entry.data(), sizeof bits);
  return bits;
}

TNHash256 TNVerifiedSignatures::entryFor(TNByteView publicKey, TNByteView signature,
                                         const TNHash256& digest) {
  // Length-prefixed, so no two triples share an encoding.
  TNByteWriter writer;
  writer.reserve(publicKey.size() + signature.size() + digest.size() + 4);
  writer.appendVarData(publicKey);
  writer.appendVarData(signature);
  writer.appendData(digest);
  return TNSHA256(writer.data());
}

void TNVerifiedSignatures::remember(TNByteView publicKey, TNByteView signature,
                                    const TNHash256& digest) {
  TNHash256 entry = entryFor(publicKey, signature, digest);
  std::lock_guard lock(_mutex);
  // At 100000 entries the next insert empties the set first, so the set never holds more than
  // kMaxEntries.
  if (_entries.size() >= kMaxEntries) _entries.clear();
  _entries.insert(entry);
  _count.store(_entries.size(), std::memory_order_relaxed);
}

bool TNVerifiedSignatures::take(TNByteView publicKey, TNByteView signature,
                                const TNHash256& digest) {
  // A relaxed read can see a stale zero while another thread remembers a triple; that only yields
  // false, the same result as a forgotten entry.
  if (_count.load(std::memory_order_relaxed) == 0) return false;
  TNHash256 entry = entryFor(publicKey, signature, digest);
  std::lock_guard lock(_mutex);
  const bool taken = _entries.erase(entry) != 0;
  _count.store(_entries.size(), std::memory_order_relaxed);
  return taken;
}

bool TNVerifiedSignatures::contains(TNByteView publicKey, TNByteView signature,
                                    const TNHash256& digest) const {
  if (_count.load(std::memory_order_relaxed) == 0) return false;
  TNHash256 entry = entryFor(publicKey, signature, digest);
  std::lock_guard lock(_mutex);
  return _entries.count(entry) != 0;
}

size_t TNVerifiedSignatures::size() const {
  std::lock_guard lock(_mutex);
  return _entries.size();
}

void TNVerifiedSignatures::clear() {
  std::lock_guard lock(_mutex);
  _entries.clear();
  _count.store(0, std::memory_order_relaxed);
}
