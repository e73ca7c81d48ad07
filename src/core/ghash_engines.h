// The instruction-set GHASH multiply (ghash_clmul.cpp), for ghash.cpp alone, which runs it only
// after TNDetectedCPUFeatures() has seen the processor offer it.
#pragma once

#include "core/ghash.h"

namespace tnclmul {
// False where the file was built without the instructions (then multiply must not be called).
bool built();
TNGHashElement multiply(const TNGHashElement& x, const TNGHashElement& h);
// Absorbs `blocks` whole 16-byte blocks into y; powers are H, H^2, H^3 and H^4.
void absorb(TNGHashElement& y, const TNGHashElement (&powers)[4], const uint8_t* data,
            size_t blocks);
}  // namespace tnclmul
