// The dashboard's text handling in-process: request heads, request targets and Origin values, the
// query map, number reading, body nesting, the log tail's hold-back of a cut character, and the
// route table's dispatch of failures.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tavrin/dashboard/detail.h"

namespace tavrin::dashboard {
namespace {

using http::HeadParse;
using State = HeadParse::State;

// One literal carries the tolerated irregularities together: an empty line ahead of the request
// line, extra spaces or a tab around header values, and a header repeated in another letter case.
// Header lookup ignores case in both the stored and the requested name.
TEST(DashboardHead, ParsesRequestLinesAndHeaders) {
  const HeadParse p = http::parse_head("\r\nPOST /api/x?y=1 HTTP/1.1\r\nHost:  localhost \r\nAccept: a\r\n"
                                       "accept: b\r\nContent-Length:\t3\r\n\r\nabc");
  // Fatal on failure, because the fields below mean something only for a complete head.
  ASSERT_EQ(p.state, State::COMPLETE);
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/api/x?y=1");
  EXPECT_EQ(p.head.header("HOST"), "localhost");
  EXPECT_EQ(p.head.header("ACCEPT"), "a");  // the first of a repeated header counts
  EXPECT_EQ(p.head.header("content-length"), "3");
  // The count takes in the leading empty line and the blank line that ends the head, but not
  // "abc". A caller that drops this many bytes from its buffer is left at the first byte of the
  // body.
  EXPECT_EQ(p.consumed, std::string("\r\nPOST /api/x?y=1 HTTP/1.1\r\nHost:  localhost \r\nAccept: a\r\n"
                                    "accept: b\r\nContent-Length:\t3\r\n\r\n")
                            .size());
  EXPECT_TRUE(p.head.keep_alive());

  // Lines may also end in a bare line feed. HTTP/1.0 keeps the connection only when the client
  // asks for it, HTTP/1.1 keeps it by default, and "close" wins even when it stands in a list
  // beside keep-alive.
  const HeadParse bare = http::parse_head("GET / HTTP/1.0\nConnection: Keep-Alive\n\n");
  ASSERT_EQ(bare.state, State::COMPLETE);
  EXPECT_TRUE(bare.head.keep_alive());
  EXPECT_FALSE(http::parse_head("GET / HTTP/1.0\r\n\r\n").head.keep_alive());
  EXPECT_FALSE(http::parse_head("GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n").head.keep_alive());
}

TEST(DashboardHead, RefusesMalformedAndOversizedHeads) {
  // An incomplete head has status 0, since there is nothing to answer until more bytes come. A
  // failed one carries the status to send.
  struct Case {
    std::string bytes;
    State state;
    int status;
  };
  // Repeated Host, Origin and Content-Length headers are refused even when both values are equal,
  // unlike the repeated Accept above. The NUL case needs its explicit length of 26: built from the
  // plain literal, the string would end after "A: b" and count as merely incomplete. The
  // 70000-byte value fails with and without the closing blank line, so an endless head is not
  // waited for.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", State::INCOMPLETE, 0},
      {"GET / HTTP/1.1", State::INCOMPLETE, 0},
      {"GET /\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", State::FAILED, 400},
      {"GET / FTP/1.1\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/2.0\r\n\r\n", State::FAILED, 505},
      {"GET / HTTP/1.x\r\n\r\n", State::FAILED, 400},
      {"G(T / HTTP/1.1\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", State::FAILED, 400},
      {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), State::FAILED, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 20\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nhost: evil\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", State::FAILED, 400},
      {"POST / HTTP/1.1\r\nOrigin: null\r\nORIGIN: null\r\n\r\n", State::FAILED, 400},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", State::FAILED, 400},
      {"POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n", State::FAILED, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1_0\r\n\r\n", State::FAILED, 400},
      {"GET / HTTP/1.1\r\nA: " + std::string(70000, 'x'), State::FAILED, 431},
      {"GET / HTTP/1.1\r\nA: " + std::string(70000, 'x') + "\r\n\r\n", State::FAILED, 431},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so that a failure in an oversized case does not print 70000 characters.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    const HeadParse p = http::parse_head(c.bytes);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.status, c.status);
  }
}

TEST(DashboardUrl, SplitsTargetsAndOrigins) {
  // For an invalid URL only the refusal is compared; the other fields are placeholders.
  struct Case {
    std::string url;
    bool valid;
    std::string path;
    std::string query;
    std::optional<std::string> hostname;
  };
  // The fragment is cut off before the query is looked for, so "/a#frag?notquery" has an empty
  // query. A host is read only after "//": "localhost:6080" therefore takes "localhost" as a
  // scheme and leaves the path "6080". User name, port and brackets are dropped from the host and
  // its letters are lowered, as in "User@LOCALHOST:1", which gives "localhost". Brackets must pair
  // up and hold an IP literal.
  const std::vector<Case> cases = {
      {"/api/search?q=a+b&q=c#frag", true, "/api/search", "q=a+b&q=c", std::nullopt},
      {"/a#frag?notquery", true, "/a", "", std::nullopt},
      {"http://localhost:6080/api/repos?x", true, "/api/repos", "x", "localhost"},
      {"https://User@LOCALHOST:1", true, "", "", "localhost"},
      {"http://[::1]:6080", true, "", "", "::1"},
      {"http://[::1", false, "", "", std::nullopt},
      {"http://::1]/", false, "", "", std::nullopt},
      {"http://[not-an-address]/", false, "", "", std::nullopt},
      {"http://[vF.x]/", true, "/", "", "vf.x"},
      {"null", true, "null", "", std::nullopt},
      {"", true, "", "", std::nullopt},
      {"localhost:6080", true, "6080", "", std::nullopt},
      {"//localhost", true, "", "", "localhost"},
      {"http://:80", true, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto split = detail::split_url(c.url);
    ASSERT_EQ(split.has_value(), c.valid);
    if (!split) continue;
    EXPECT_EQ(split->path, c.path);
    EXPECT_EQ(split->query, c.query);
    EXPECT_EQ(split->hostname, c.hostname);
  }
}

TEST(DashboardUrl, QueryMapAndPercentDecoding) {
  // Keys stand in the order of their first appearance, and the last "q" joins the first two values
  // instead of opening a new entry. Parameters with a blank value are dropped, while a blank key
  // is kept. Broken escapes such as %zz and %4 stay as text, but %ff decodes to a byte that is not
  // UTF-8 and becomes U+FFFD.
  const Query q = detail::parse_query("q=a+b&q=c&empty=&novalue&=anon&x=%E2%82%AC%zz%4&q=%ff");
  std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"q", {"a b", "c", "\xEF\xBF\xBD"}},
      {"", {"anon"}},
      {"x", {"\xE2\x82\xAC%zz%4"}},
  };
  EXPECT_EQ(q.params(), expected);
  EXPECT_EQ(q.first("q"), "a b");
  // A blank value reads the same as a missing parameter, so handlers fall back to their default
  // for "empty=".
  EXPECT_EQ(q.first("empty"), std::nullopt);
  // With false, as for a path, a plus sign stays a plus sign. The unfinished character E2 82 turns
  // into a single U+FFFD, not one for each byte.
  EXPECT_EQ(detail::percent_decode("/api/repos/x%2Fy+z%E2%82", false), "/api/repos/x/y+z\xEF\xBF\xBD");
}

TEST(DashboardNumbers, IntegersAsTheDashboardReadsThem) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Numbers beyond 64 bits are clamped to the nearest limit instead of being refused, so a huge
  // offset still has a meaning. Underscores may stand only singly between digits: "1_000" is 1000,
  // but "_1" and "1__0" are no numbers.
  const std::vector<Case> cases = {
      {"12", 12},
      {" -3 ", -3},
      {"+7", 7},
      {"1_000", 1000},
      {"99999999999999999999999", INT64_MAX},
      {"-99999999999999999999999", INT64_MIN},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_clamped_int(c.text), c.value) << c.text;
}

TEST(DashboardBody, NestingBound) {
  // The bound itself is allowed: 256 levels pass and the 257th exceeds it.
  EXPECT_FALSE(detail::nests_deeper_than(std::string(256, '[') + std::string(256, ']'), 256));
  // The brackets are never closed here, so the answer depends on the depth reached and not on the
  // text being valid JSON.
  EXPECT_TRUE(detail::nests_deeper_than(std::string(257, '['), 256));
  // Brackets inside strings do not count.
  EXPECT_FALSE(detail::nests_deeper_than("{\"a\": \"" + std::string(1000, '[') + "\\\"\"}", 256));
}

TEST(DashboardLogTail, HoldsBackOnlyAnIncompleteLastCharacter) {
  // Usable is the number of leading bytes that can be decoded now; the rest waits for the next
  // read of the log.
  struct Case {
    std::string bytes;
    std::size_t usable;
  };
  // Bytes are held back only while more input could still complete them. E2 82 may yet become a
  // three-byte character, so 2 of its 4 bytes are usable. After E2 41 no continuation can help, so
  // all 4 are passed on; waiting there would stall the tail for good.
  const std::vector<Case> cases = {
      {"abc", 3},
      {"ab\xC3", 2},
      {"ab\xC3\xA9", 4},
      {"ab\xE2\x82", 2},
      {"ab\xE2", 2},
      {"ab\xF0\x9F\x98", 2},
      {"ab\xF0\x9F\x98\x80", 6},
      {"ab\xFF", 3},       // never valid: decoded as U+FFFD now
      {"ab\xE2\x41", 4},   // broken already
      {"ab\x82", 3},       // a stray continuation byte
      {"ab\xE0\x80", 4},   // an overlong form can never complete
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::complete_utf8_prefix(c.bytes), c.usable) << c.bytes;
}

TEST(DashboardApi, DispatchTurnsFailuresIntoAnswers) {
  DashboardApi api;
  // A DashboardError chooses its own status, while another exception, such as the one from the
  // next route, is answered with 500 and its message.
  api.add("/api/typed", {"GET"}, [](const Query&, const Json&) -> Reply { throw DashboardError(409, "busy"); });
  api.add("/api/boom", {"GET"}, [](const Query&, const Json&) -> Reply { throw std::out_of_range("it's gone"); });
  // The handler receives the path segment between "things" and "poke" as its name.
  api.add_dynamic("things", "poke", {"POST"}, [](const std::string& name, const Query& q, const Json& body) {
    return Reply{202, Json::object({{"name", name}, {"q", q.first("q").value_or("")}, {"body", body}})};
  });
  Query q;
  q.add("q", "v");
  // The trailing slash is ignored in matching, and the name, query and body all reach the handler.
  EXPECT_EQ(api.dispatch("POST", "/api/things/a/poke/", q, Json::object({{"k", 1}})),
            (Reply{202, Json::parse(R"({"name": "a", "q": "v", "body": {"k": 1}})")}));
  // The path is known but only for POST, so the answer names the method instead of reporting an
  // unknown path.
  EXPECT_EQ(api.dispatch("GET", "/api/things/a/poke", q, Json::object()).payload["error"], "method GET not allowed");
  EXPECT_EQ(api.dispatch("GET", "/api/typed", q, Json::object()), (Reply{409, Json::parse(R"({"error": "busy"})")}));

  ::testing::internal::CaptureStderr();
  const Reply boom = api.dispatch("GET", "/api/boom", q, Json::object());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom, (Reply{500, Json::parse(R"({"error": "it's gone"})")}));
  // The exception's type goes to the error stream only; the client sees just the message.
  EXPECT_EQ(err, "dashboard: GET /api/boom: std::out_of_range(\"it's gone\")\n");
  // The next request is served as usual.
  EXPECT_EQ(api.dispatch("GET", "/api/typed", q, Json::object()).status, 409);
}

}  // namespace
}  // namespace tavrin::dashboard
