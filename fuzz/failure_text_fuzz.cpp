// Feeds arbitrary bytes to the reader of failed steps' output, as a failed program's output and as
// a stored reason: the line that states the error, the shown reason, the "[Errno N]" markers and the
// full-disk test. An input may ask to be stretched (see stretched.h), so that lines far longer than
// the fuzzer's inputs are read too; a shown line or reason longer than its bound is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stretched.h"
#include "tavrin/common/failure_text.h"

using namespace tavrin;

namespace {

// A character is at most four bytes; the ellipsis is three.
constexpr std::size_t MAX_LINE_BYTES = failure_text::SHOWN_CHARACTERS * 4 + 3;
constexpr std::size_t MAX_REASON_BYTES = failure_text::SHOWN_REASON_CHARACTERS * 4 + 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string output = fuzz::stretched(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto line = failure_text::error_line(output); line && line->size() > MAX_LINE_BYTES) __builtin_trap();

  // A stored reason is the output's first line; the output follows it.
  const std::string_view text(output);
  const std::string_view reason = text.substr(0, std::min(text.find('\n'), text.size()));
  if (failure_text::shown_reason(reason, text).size() > MAX_REASON_BYTES) __builtin_trap();
  if (failure_text::without_errno_markers(text).size() > text.size()) __builtin_trap();
  (void)failure_text::says_disk_full(text);
  return 0;
}
