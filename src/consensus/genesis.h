// The genesis block every chain starts from: a fixed coinbase and header whose nonce is the first
// that meets the proof-of-work limit. Built once per process on first use.
#pragma once

#include "core/block.h"

constexpr char TNGenesisMessage[] = "Tarnel 2026-01-01: local coins for local blocks";
constexpr int64_t TNGenesisTimestamp = 1767225600;  // 2026-01-01T00:00:00Z
constexpr uint64_t TNGenesisReward = 5000000000;

// The same shared block on every call; thread-safe. Callers must not modify it.
TNBlockRef TNCreateGenesisBlock();
