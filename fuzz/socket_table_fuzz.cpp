// The client's reader of the kernel's socket tables over arbitrary text: never crash; every entry
// comes from a line of its own (so there are fewer entries than lines), and the owner lookup of
// any connection in them agrees with a plain search of the entries.
#include <algorithm>

#include "cli/peer_owner.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = TNFuzzText(data, size);
  std::vector<TNSocketTableEntry> entries = TNParseSocketTable(text);
  TN_FUZZ_REQUIRE(entries.size() <=
                  static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  for (const TNSocketTableEntry& entry : entries) {
    std::optional<uint32_t> owner =
        TNLoopbackServerOwner(entries, entry.localPort, entry.remotePort);
    if (!owner) continue;
    bool seen = std::any_of(entries.begin(), entries.end(), [&](const TNSocketTableEntry& e) {
      return e.uid == *owner && e.localPort == entry.localPort && e.remotePort == entry.remotePort;
    });
    TN_FUZZ_REQUIRE(seen);
  }
  return 0;
}
