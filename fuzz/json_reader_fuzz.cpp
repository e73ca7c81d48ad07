// The bounded JSON reader of request bodies over arbitrary text, against the system's general
// reader: never crash; with limits the text cannot reach, it reads exactly the objects the general
// reader reads, to the very same values (types included; a NUL byte, which ends the general
// reader's text, aside); with tight limits it accepts only what it reads without them, and only
// within them.
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace {

constexpr TNJSONLimits kTight{.maxDepth = 16, .maxValues = 256};

// Containers nested and values held by a parsed tree, counted with an explicit stack.
void measure(const nlohmann::json& root, size_t* depth, size_t* values) {
  std::vector<std::pair<const nlohmann::json*, size_t>> pending = {{&root, 1}};
  *depth = 0;
  *values = 0;
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    ++*values;
    if (!value->is_structured()) continue;
    *depth = std::max(*depth, level);
    for (const nlohmann::json& element : *value) pending.push_back({&element, level + 1});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = TNFuzzText(data, size);
  const TNJSONLimits unreachable{.maxDepth = size + 1, .maxValues = size + 1};
  std::optional<nlohmann::json> unbounded = TNJSONParseObjectWithin(text, unreachable);
  std::optional<nlohmann::json> general = TNJSONParse(text);
  if (unbounded) {
    TN_FUZZ_REQUIRE(unbounded->is_object());
    TN_FUZZ_REQUIRE(general && unbounded->dump() == general->dump());
  } else if (general && general->is_object()) {
    TN_FUZZ_REQUIRE(text.find('\0') != std::string_view::npos);
  }

  std::optional<nlohmann::json> tight = TNJSONParseObjectWithin(text, kTight);
  if (tight) {
    TN_FUZZ_REQUIRE(unbounded && tight->dump() == unbounded->dump());
    size_t depth = 0, values = 0;
    measure(*tight, &depth, &values);
    TN_FUZZ_REQUIRE(depth <= kTight.maxDepth && values <= kTight.maxValues);
    TNJSONWipeStrings(*tight);
  }
  return 0;
}
