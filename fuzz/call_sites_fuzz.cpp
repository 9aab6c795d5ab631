// Feeds arbitrary bytes to the reading of call sites, as a captured source file read with SCIP
// positions: the mapping of (line, character) in each position unit to byte offsets, and the look
// at the text around each reference. Positions are spread over the text, about one per eight bytes,
// so that a mapping that walks a long line again for each position times out. An input may ask to
// be stretched (see stretched.h), so that lines far longer than the fuzzer's inputs are read too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stretched.h"
#include "tavrin/snapshot_builder/detail.h"

using namespace tavrin;
using namespace tavrin::snapshot_builder::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text = fuzz::stretched(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const std::size_t positions = text.size() / 8 + 1;
  for (const PositionUnit unit : {PositionUnit::BYTES, PositionUnit::UTF16, PositionUnit::CODE_POINTS}) {
    const SourceLines source(text, unit);
    uint64_t state = size * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(unit);
    const auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return state >> 33;
    };
    for (std::size_t i = 0; i < positions; ++i) {
      const auto line = static_cast<int64_t>(next() % static_cast<uint64_t>(lines + 1));
      const auto character = static_cast<int64_t>(next() % (text.size() + 2));
      const auto start = source.byte_offset(line, character);
      const auto end = source.byte_offset(line, character + static_cast<int64_t>(next() % 16));
      if ((start && *start > text.size()) || (end && *end > text.size())) __builtin_trap();
      if (start && end) {
        (void)call_shaped(source.text(), *start, *end, CallDialect::BRACES);
        (void)call_shaped(source.text(), *start, *end, CallDialect::PYTHON);
      }
    }
  }
  return 0;
}
