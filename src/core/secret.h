// Primitives for secrets: AES-256-GCM (our GCM over OpenSSL's AES block and CTR ciphers), PBKDF2
// and HMAC over SHA-256, secure random bytes, constant-time comparison, wiping and the holders and
// buffers that wipe. Every refusal is
// "nothing" (or false) without a message; callers word their own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.h"

constexpr size_t TNGCMKeyLength = 32;
constexpr size_t TNGCMIVLength = 12;
constexpr size_t TNGCMTagLength = 16;
constexpr size_t TNGCMMaxDataLength = size_t{1} << 30;

// Standard AES-256-GCM with a 96-bit IV and a full 16-byte tag. An empty AAD is the same as none.
// On success returns the ciphertext (same length as the plaintext) and stores the tag in *outTag;
// on failure returns nothing and clears *outTag.
std::optional<TNBytes> TNAESGCMEncrypt(TNByteView key, TNByteView iv, TNByteView plaintext,
                                       TNByteView aad, TNBytes* outTag);
// The plaintext, or nothing for any failure, a wrong tag included; no plaintext is made for a wrong
// tag.
std::optional<TNBytes> TNAESGCMDecrypt(TNByteView key, TNByteView iv, TNByteView ciphertext,
                                       TNByteView aad, TNByteView tag);

// The 32-byte HMAC-SHA256 of data under key (any length, empty included); empty only if OpenSSL
// fails.
TNBytes TNHMACSHA256(TNByteView key, TNByteView data);
// PBKDF2-HMAC-SHA256; nothing unless rounds >= 1 and 1 <= length <= 1024.
std::optional<TNBytes> TNPBKDF2(TNByteView passphrase, TNByteView salt, uint32_t rounds,
                                size_t length);
// count bytes from the system's secure generator; nothing unless 1 <= count <= 1,048,576.
std::optional<TNBytes> TNRandomBytes(size_t count);

// True when both are equal; different lengths are unequal. Time does not depend on where they
// differ. An absent string is never equal to anything: callers holding an optional pass it to the
// overload.
bool TNConstantTimeEqual(TNByteView a, TNByteView b);
// Two owned strings convert to both a view and an optional; this overload keeps such calls
// unambiguous.
bool TNConstantTimeEqual(const TNBytes& a, const TNBytes& b);
bool TNConstantTimeEqual(const std::optional<TNBytes>& a, const std::optional<TNBytes>& b);

// Overwrites memory with zeros in a way the compiler may not remove.
void TNSecureZero(void* memory, size_t length);
void TNSecureZeroData(TNBytes& data);

// Owns a secret byte string and wipes it when destroyed or reassigned. Movable, not copyable.
class TNSecretBytes {
 public:
  TNSecretBytes() = default;
  explicit TNSecretBytes(TNBytes bytes) : _bytes(std::move(bytes)) {}
  TNSecretBytes(TNSecretBytes&& other) noexcept : _bytes(std::move(other._bytes)) {
    other._bytes.clear();
  }
  TNSecretBytes& operator=(TNSecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      _bytes = std::move(other._bytes);
      other._bytes.clear();
    }
    return *this;
  }
  TNSecretBytes(const TNSecretBytes&) = delete;
  TNSecretBytes& operator=(const TNSecretBytes&) = delete;
  ~TNSecretBytes() { wipe(); }

  const TNBytes& bytes() const { return _bytes; }
  TNBytes& mutableBytes() { return _bytes; }
  bool empty() const { return _bytes.empty(); }
  void wipe() {
    TNSecureZeroData(_bytes);
    _bytes.clear();
  }

 private:
  TNBytes _bytes;
};

// An allocator that wipes every block before giving it back. A buffer that grows while it holds a
// secret (a request with a passphrase in it) would otherwise leave the old copy behind in freed
// memory at every reallocation.
template <typename T>
class TNWipingAllocator {
 public:
  using value_type = T;
  TNWipingAllocator() = default;
  template <typename U>
  TNWipingAllocator(const TNWipingAllocator<U>&) noexcept {}
  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, size_t count) noexcept {
    TNSecureZero(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }
  template <typename U>
  bool operator==(const TNWipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that may hold a secret while they are gathered: every block the buffer leaves behind,
// its last one included, is wiped.
using TNSecretBuffer = std::vector<char, TNWipingAllocator<char>>;
