// Feeds arbitrary bytes to the reader of failed steps' output, as a failed program's output and as
// a stored reason: the line that states the error, the shown reason, the "[Errno N]" markers and the
// full-disk test. An input may ask to be stretched (see stretched()), so that lines far longer than
// the fuzzer's inputs are read too; a shown line or reason longer than its bound is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/common/failure_text.h"

using namespace tavrin;

namespace {

constexpr std::size_t MAX_STRETCHED = 128 * 1024;
// A character is at most four bytes; the ellipsis is three.
constexpr std::size_t MAX_LINE_BYTES = failure_text::SHOWN_CHARACTERS * 4 + 3;
constexpr std::size_t MAX_REASON_BYTES = failure_text::SHOWN_REASON_CHARACTERS * 4 + 3;

// An input whose first byte is 0x01 to 0x0F is its rest repeated 2^byte times (at most 128 KiB);
// any other input is read as it is.
std::string stretched(std::string_view input) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string output = stretched(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto line = failure_text::error_line(output); line && line->size() > MAX_LINE_BYTES) __builtin_trap();

  // A stored reason is the output's first line; the output follows it.
  const std::string_view text(output);
  const std::string_view reason = text.substr(0, std::min(text.find('\n'), text.size()));
  if (failure_text::shown_reason(reason, text).size() > MAX_REASON_BYTES) __builtin_trap();
  if (failure_text::without_errno_markers(text).size() > text.size()) __builtin_trap();
  (void)failure_text::says_disk_full(text);
  return 0;
}
