// Feeds arbitrary bytes to the dashboard's request reading as a connection would: request heads
// one after another (pipelined), and for each the header look-ups, the target and Origin split, the
// percent-decoded path, the query map, the Content-Length reading and the body's nesting check and
// JSON parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin/common/json.h"
#include "tavrin/dashboard/detail.h"
#include "tavrin/dashboard/http.h"

using namespace tavrin::dashboard;

namespace {

void exercise(const http::RequestHead& head, std::string_view& rest) {
  (void)head.keep_alive();
  (void)head.header("Host");
  if (const auto origin = head.header("Origin")) (void)detail::split_url(*origin);
  if (const auto target = detail::split_url(head.target)) {
    (void)detail::percent_decode(target->path, false);
    const Query query = detail::parse_query(target->query);
    (void)query.first("q");
  }
  int64_t length = 0;
  if (const auto declared = head.header("Content-Length")) {
    if (const auto value = detail::parse_clamped_int(*declared)) length = *value;
  }
  if (length <= 0) return;
  const std::size_t take = std::min<std::size_t>(rest.size(), std::min<int64_t>(length, http::MAX_BODY_BYTES));
  const std::string_view body = rest.substr(0, take);
  rest.remove_prefix(take);
  if (!detail::nests_deeper_than(body, detail::MAX_BODY_DEPTH)) (void)tavrin::json::try_parse(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int requests = 0; requests < 16 && !rest.empty(); ++requests) {
    const http::HeadParse parsed = http::parse_head(rest);
    if (parsed.state != http::HeadParse::State::COMPLETE) break;
    if (parsed.consumed == 0 || parsed.consumed > rest.size()) __builtin_trap();
    rest.remove_prefix(parsed.consumed);
    exercise(parsed.head, rest);
  }
  return 0;
}
