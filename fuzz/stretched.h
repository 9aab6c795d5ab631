#pragma once
// Inputs stretched past the fuzzer's lengths, so that a reading that is not linear in its input
// times out: an input whose first byte is 0x01 to 0x0F is its rest repeated 2^byte times (at most
// 128 KiB); any other input is read as it is.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::fuzz {

inline constexpr std::size_t MAX_STRETCHED = 128 * 1024;

inline std::string stretched(std::string_view input) {
  const unsigned first = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (first == 0 || first > 0x0F) return std::string(input);
  input.remove_prefix(1);
  std::string out;
  if (input.empty()) return out;
  const std::size_t copies = std::min(std::size_t{1} << first, MAX_STRETCHED / input.size() + 1);
  out.reserve(copies * input.size());
  for (std::size_t i = 0; i < copies; ++i) out.append(input);
  return out;
}

}  // namespace tavrin::fuzz
