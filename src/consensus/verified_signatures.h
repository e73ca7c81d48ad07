// TNVerifiedSignatures: the signatures of transactions that entered the pool, remembered when they
// were verified so that the block that mines them takes the verdict instead of verifying them a
// second time. An entry is the SHA-256 of the public key, the signature and the digest it signs,
// so only exactly that triple is ever found; a block takes each entry out as it uses it. Bounded
// (forgotten all at once when full: a forgotten signature is verified again, no more). One for
// the process, shared by the pool's acceptance and block connection; thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "core/bytes.h"
#include "core/hash.h"

// What a signature check does with the memory of verified signatures.
enum class TNSignatureMemory {
  none,      // verifies, and leaves the memory alone
  remember,  // verifies, and remembers a signature that passed (a transaction entering the pool)
  take,      // takes a remembered verdict out instead of verifying (a block being connected)
};

class TNVerifiedSignatures {
 public:
  static constexpr size_t kMaxEntries = 100000;

  static TNVerifiedSignatures& shared();

  void remember(TNByteView publicKey, TNByteView signature, const TNHash256& digest);
  // True when exactly this triple was remembered; it is forgotten then.
  bool take(TNByteView publicKey, TNByteView signature, const TNHash256& digest);
  bool contains(TNByteView publicKey, TNByteView signature, const TNHash256& digest) const;
  size_t size() const;
  void clear();

 private:
  struct EntryHash {
    size_t operator()(const TNHash256& entry) const noexcept;
  };
  static TNHash256 entryFor(TNByteView publicKey, TNByteView signature, const TNHash256& digest);

  mutable std::mutex _mutex;
  std::unordered_set<TNHash256, EntryHash> _entries;
  // _entries.size(), readable without the lock: a restart's reload asks about every input while
  // nothing is remembered, and need not hash each one to learn it.
  std::atomic<size_t> _count{0};
};
