// Long chains for end-to-end tests and benchmarks: the fixture that tarnel-chain-fixture writes
// (blocks 30 s apart at the limit difficulty, a 20-key wallet that receives every coinbase and
// makes two signed payments per block), made once per length and kept under the build tree.
#pragma once

#include <cstdint>
#include <filesystem>

// The passphrase of the fixture's wallet.dat.
inline constexpr char TNChainFixturePassphrase[] = "fixture passphrase";

// The directory holding blocks.dat and wallet.dat of a `blocks`-long fixture, writing it first
// when it is not there yet; aborts when the writer fails.
std::filesystem::path TNChainFixture(uint32_t blocks);

// A data directory for tarneld (0700, files 0600) holding a copy of that fixture.
void TNCopyChainFixture(uint32_t blocks, const std::filesystem::path& dataDir);
