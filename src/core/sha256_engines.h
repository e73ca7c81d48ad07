// Entry points of the SHA-256 code built for particular instruction sets, behind the run-time
// choice in sha256_compress.cpp. Declarations only (plain types), so any file may include it;
// callers go through sha256_compress.h, which checks the processor first.
#pragma once

#include <cstdint>

namespace tnshani {

// False when this build has no SHA-NI code (a compiler or target without it).
bool built();
void compressWords(uint32_t state[8], const uint32_t words[16]);
void hmacIterate(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t acc[8],
                 uint64_t count);

}  // namespace tnshani
