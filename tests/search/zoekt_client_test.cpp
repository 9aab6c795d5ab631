// The zoekt JSON client against a stand-in web server that answers what each test sets: request
// URL and body, answer walking and fallbacks, line decoding, rejected queries and failures.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>

#include "search/search_support.h"
#include "tavrin/common/json.h"
#include "tavrin/search/search.h"

namespace tavrin::search {
namespace {

using testing::expect_unavailable;

using json::Json;

// Encodes bytes as standard padded base64, the form in which the tests put line text into an
// answer. Three bytes become four characters, and a rest of one or two bytes is padded with "=".
// For example "x" is 0x78, so v is 0x780000, its top two groups are 30 and 0, and the result is
// "eA==".
std::string b64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes. The loop leaves i at the first byte not yet encoded, which the tail below relies on.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise be sign-extended
    // and overwrite the bits of its neighbours in v.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // When the length is a multiple of three, empty input included, i equals the size here and
  // neither branch adds padding.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A loopback HTTP server whose answer each test sets; it records the requests it received.
class StandIn {
 public:
  // On a free port, or on `port` (a restarted server).
  explicit StandIn(int port = 0) {
    // Runs on the server's threads while the test thread sets answers and reads the records, hence
    // the lock. The request is recorded before the answer is written, so a test that has received
    // its answer finds the request in the records.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.path);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
      res.set_content(body_, content_type_);
    };
    // The pattern matches whatever path the client builds, so a wrong path shows up in paths()
    // instead of as a 404.
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    // An idle kept connection holds the server's stop back this long at most.
    server_.set_keep_alive_timeout(1);
    // Binding happens here, before the thread starts, so port_ is final by the time another thread
    // exists and needs no lock.
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    } else {
      // Thrown before thread_ is started. The destructor does not run for a constructor that
      // throws, so a running thread would be left without its join.
      throw std::runtime_error("cannot bind port " + std::to_string(port));
    }
    // listen_after_bind blocks until the server is stopped, so it needs its own thread. The
    // constructor then waits until the server reports that it is running, so that requests and the
    // destructor's stop() meet a started server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and join() then waits for the thread to end. The order
  // is fixed: joining first would block for good, and destroying a thread that was not joined ends
  // the program.
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  // Replaces status, body and type under one lock, so a request sees either the old answer or the
  // new one and no mixture. The answer stays in force until the next call, for as many requests as
  // come.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  void answer_json(const Json& j) { answer(200, j.dump()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can go through it while the server keeps
  // recording.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined. The parse
  // also checks that the client sent well-formed JSON.
  Json last_body() {
    std::lock_guard lock(mutex_);
    return Json::parse(bodies_.back());
  }
  std::string last_content_type() {
    std::lock_guard lock(mutex_);
    return content_types_.back();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the answer (status, body, type) and the three request records below. These are the
  // members that both the test thread and the server's threads touch after construction.
  std::mutex mutex_;
  // Until a test sets an answer, the server gives 200 with an empty JSON object, which the client
  // reads as a search without hits. Tests that look at the request alone rely on this.
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::vector<std::string> paths_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
};

// A port on which nothing listens.
int closed_port() { return testing::free_port(); }

// A nullopt leaves the member out altogether, which differs from sending 0 or "". The line is
// stored as given, so callers encode it with b64 first.
Json line_match(std::optional<int> number, std::optional<std::string> line) {
  Json m = Json::object();
  if (number) m["LineNumber"] = *number;
  if (line) m["Line"] = *line;
  return m;
}

// `lines` is normally an array of line_match objects, but null and an empty array are passed too,
// to stand for a file without line matches. No Version member is set; file_of_commit adds one.
Json file_match(const std::string& repo, const std::string& path, Json lines) {
  return Json{{"Repository", repo}, {"FileName", path}, {"LineMatches", std::move(lines)}};
}

// The query has a double space and quotes, so trimming, normalising or faulty JSON escaping of the
// text would show in the comparison.
TEST(ZoektClient, PostsTheQueryUnchangedWithTheDisplayLimits) {
  StandIn server;
  server.answer_json({{"Result", {{"Files", nullptr}}}});
  search_zoekt(server.url(), "sym:Foo  lang:go \"a b\"");
  EXPECT_EQ(server.paths().back(), "/api/search");
  EXPECT_EQ(server.last_content_type(), "application/json");
  const Json body = server.last_body();
  EXPECT_EQ(body["Q"], "sym:Foo  lang:go \"a b\"");
  EXPECT_EQ(body["Opts"]["MaxDocDisplayCount"], 50);
  EXPECT_EQ(body["Opts"]["MaxMatchDisplayCount"], 200);
  // The scoring option is absent unless it was asked for, rather than sent as false.
  EXPECT_FALSE(body["Opts"].contains("UseBM25Scoring"));
  search_zoekt(server.url(), "(shell or wildcard)", {.bm25_scoring = true});
  EXPECT_EQ(server.last_body()["Opts"]["UseBM25Scoring"], true);
}

TEST(ZoektClient, TrailingSlashesOfTheBaseUrlAreDropped) {
  // No answer is set: the default empty object is enough, since just the request paths matter
  // here.
  StandIn server;
  search_zoekt(server.url() + "/", "x");
  search_zoekt(server.url() + "//", "x");
  search_zoekt(server.url(), "x");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/api/search", "/api/search", "/api/search"}));
  // A path inside the base URL is kept. The slash at its end goes, and the API path is appended to
  // "/zoekt".
  search_zoekt(server.url() + "/zoekt/", "x");
  EXPECT_EQ(server.paths().back(), "/zoekt/api/search");
}

TEST(ZoektClient, NoFilesGiveNoHitsAndZeroCounts) {
  StandIn server;
  // The five shapes are Files null, Files empty, Files missing, an empty top-level object and
  // Result null. None of them counts as a failure, and the dumped answer in the message tells
  // which shape broke.
  for (const Json& answer : {Json{{"Result", {{"Files", nullptr}}}}, Json{{"Result", {{"Files", Json::array()}}}},
                             Json{{"Result", Json::object()}}, Json::object(), Json{{"Result", nullptr}}}) {
    server.answer_json(answer);
    const ZoektSearchResult r = search_zoekt(server.url(), "x");
    EXPECT_TRUE(r.hits.empty()) << answer.dump();
    EXPECT_EQ(r.total_matches, 0) << answer.dump();
    EXPECT_EQ(r.file_count, 0) << answer.dump();
  }
}

TEST(ZoektClient, HitsInAnswerOrderWithComputedCountsWithoutStatistics) {
  StandIn server;
  // The answer carries neither inline counts nor Stats, so the client has to count for itself: 3 +
  // 2 line matches give 5, from 2 files.
  server.answer_json({{"Result",
                       {{"Files",
                         {file_match("api", "a.go",
                                     {line_match(1, b64("one")), line_match(2, b64("two")), line_match(2, b64("two"))}),
                          file_match("api", "b.go", {line_match(7, b64("seven")), line_match(9, b64("nine"))})}}}}});
  const ZoektSearchResult r = search_zoekt(server.url(), "x");
  ASSERT_EQ(r.hits.size(), 5u);
  EXPECT_EQ(r.hits[0], (ZoektHit{"api", "a.go", 1, "one"}));
  EXPECT_EQ(r.hits[1], (ZoektHit{"api", "a.go", 2, "two"}));
  EXPECT_EQ(r.hits[2], (ZoektHit{"api", "a.go", 2, "two"}));  // same line twice: two hits
  EXPECT_EQ(r.hits[3], (ZoektHit{"api", "b.go", 7, "seven"}));
  EXPECT_EQ(r.hits[4], (ZoektHit{"api", "b.go", 9, "nine"}));
  EXPECT_EQ(r.total_matches, 5);
  EXPECT_EQ(r.file_count, 2);
}

TEST(ZoektClient, CountsComeFromTheServerInlineOrInStats) {
  StandIn server;
  // Of the three files a.go alone has a line match. The server's counts below differ from what the
  // client would compute (1 and 1), which shows where each number came from.
  const Json files = {file_match("api", "a.go", {line_match(1, b64("x"))}), file_match("api", "b.go", nullptr),
                      file_match("api", "c.go", Json::array())};
  // The web server writes its statistics directly into Result.
  server.answer_json({{"Result", {{"Files", files}, {"MatchCount", 201}, {"FileCount", 3}}}});
  ZoektSearchResult r = search_zoekt(server.url(), "x");
  EXPECT_EQ(r.hits.size(), 1u);  // files without line matches give no hit
  EXPECT_EQ(r.total_matches, 201);
  EXPECT_EQ(r.file_count, 3);
  server.answer_json({{"Result", {{"Files", files}, {"Stats", {{"MatchCount", 4}, {"FileCount", 2}}}}}});
  r = search_zoekt(server.url(), "x");
  EXPECT_EQ(r.total_matches, 4);
  EXPECT_EQ(r.file_count, 2);
  // A null Stats is treated as absent. With no inline counts either, the client counts its own
  // hits: one line match in one file, with b.go and c.go left out.
  server.answer_json({{"Result", {{"Files", files}, {"Stats", nullptr}}}});
  r = search_zoekt(server.url(), "x");
  EXPECT_EQ(r.total_matches, 1);
  EXPECT_EQ(r.file_count, 1);
}

TEST(ZoektClient, MembersAreReadInAnyOrderAndOthersSkipped) {
  StandIn server;
  // Several traps in one answer: a Files member nested in an unrelated object must not be taken
  // for the real one, LineMatches arrive before the path and repository they belong to, and a null
  // stands among the files. A reader that builds hits as it goes has to hold the lines back until
  // the file object ends.
  const std::string body =
      R"({"Result": {"Extra": {"Files": [1, 2]}, "Files": [{"LineMatches": [{"Before": "eA==", "Line": "YQ==",)"
      R"( "LineNumber": 3, "LineFragments": [{"LineOffset": 0}]}], "Branches": ["HEAD"], "FileName": "a\u0026b.go",)"
      R"( "Repository": "r"}, null], "FileCount": 1, "Stats": {"MatchCount": 8}}, "Other": [true, null]})";
  server.answer(200, body);
  const ZoektSearchResult r = search_zoekt(server.url(), "x");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0], (ZoektHit{"r", "a&b.go", 3, "a"}));
  EXPECT_EQ(r.total_matches, 8);  // a Stats object wins over the inline counts, field by field
  EXPECT_EQ(r.file_count, 1);     // computed: Stats has no FileCount
}

TEST(ZoektClient, EscapesInKeptTextAreDecoded) {
  StandIn server;
  server.answer(200, R"({"Result": {"Files": [{"FileName": "caf\u00e9\/\ud83d\ude00\ud800x\"q\"\t.go",)"
                     R"( "Repository": "r", "LineMatches": [{"Line": "YQ==", "LineNumber": 1}]}]}})");
  const ZoektSearchResult r = search_zoekt(server.url(), "x");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].path, "caf\xc3\xa9/\xf0\x9f\x98\x80\xef\xbf\xbdx\"q\"\t.go");

  // Escaped keys name the same members; an escaped line payload is the same payload.
  server.answer(200, R"({"Res\u0075lt": {"Files": [{"Repository": "r", "File\u004eame": "a.go", "LineMatches":)"
                     R"( [{"Li\u006ee": "YQ\u003d\u003d", "Line\u004eumber": 4}, {"Line": "Pz4\/"}]}]}})");
  const ZoektSearchResult escaped = search_zoekt(server.url(), "x");
  ASSERT_EQ(escaped.hits.size(), 2u);
  EXPECT_EQ(escaped.hits[0], (ZoektHit{"r", "a.go", 4, "a"}));
  // Unescaped, the payload is "Pz4/", whose bytes are 0x3f 0x3e 0x3f. The slash is a base64 digit
  // here, so leaving the backslash in or dropping the slash would change the text.
  EXPECT_EQ(escaped.hits[1].line_text, "?>?");
}

TEST(ZoektClient, TextThatIsNotJsonIsARequestFailure) {
  StandIn server;
  // Covers empty and cut-off bodies, text after the end of the value, a bad escape, a raw tab
  // inside a string, malformed numbers, a missing colon, a misspelt literal and a trailing comma.
  for (const char* body : {"", "{", R"({"Result": {}} x)", R"({"Result": {"Files": [}})", R"({"a": "\x"})",
                           "{\"a\": \"tab\there\"}", R"({"a": 01})", R"({"a": -})", R"({"a": 1.})", R"({"a" 1})",
                           R"({"a": tru})", R"([1,])", R"({"a": "\u12"})"}) {
    server.answer(200, body);
    const std::string message = expect_unavailable([&] { search_zoekt(server.url(), "x"); });
    // rfind with position 0 can match at the start alone, so this checks the prefix and leaves the
    // parser's own wording free.
    EXPECT_EQ(message.rfind("zoekt-webserver request failed: the answer is not JSON: ", 0), 0u) << body << " " << message;
  }
  // The counterpart: surrounding blanks, unusual but valid numbers, and a top level that is no
  // object are valid JSON, so they give an empty result and no error.
  for (const char* body : {R"( {"Result": {"Files": [], "X": [1.5e3, -0, true, false, null, {}, []]}} )", "null", "7"}) {
    server.answer(200, body);
    EXPECT_TRUE(search_zoekt(server.url(), "x").hits.empty()) << body;
  }
}

TEST(ZoektClient, MembersOfAnotherTypeMakeTheAnswerUnreadable) {
  StandIn server;
  // These bodies are valid JSON, but a member the client reads has the wrong type. The message
  // prefix differs from that of the syntax errors, so the two causes can be told apart.
  for (const char* body : {R"({"Result": {"Files": {"a": 1}}})", R"({"Result": {"Files": [{"FileName": 5}]}})",
                           R"({"Result": {"Files": [{"LineMatches": [{"Line": 7}]}]}})",
                           R"({"Result": {"MatchCount": "many"}})", R"({"Result": [1]})"}) {
    server.answer(200, body);
    const std::string message = expect_unavailable([&] { search_zoekt(server.url(), "x"); });
    EXPECT_EQ(message.rfind("zoekt-webserver request failed: unexpected answer: ", 0), 0u) << body << " " << message;
  }
  // A top-level array is accepted as an answer without hits, whereas an array as the value of
  // Result, tested above, is an error.
  server.answer(200, "[1, 2]");
  EXPECT_TRUE(search_zoekt(server.url(), "x").hits.empty());
}

TEST(ZoektClient, AbsentMembersOfALineMatchGiveZeroAndEmptyText) {
  StandIn server;
  // The file object has neither Repository nor FileName, so both come out empty in the hits. A
  // line match without number and text still counts as a hit, with number 0.
  server.answer_json({{"Result",
                       {{"Files",
                         {Json{{"LineMatches", {line_match(std::nullopt, std::nullopt), line_match(7, ""),
                                                line_match(3, b64("x"))}}}}}}}});
  const ZoektSearchResult r = search_zoekt(server.url(), "x");
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[0], (ZoektHit{"", "", 0, ""}));
  EXPECT_EQ(r.hits[1], (ZoektHit{"", "", 7, ""}));
  EXPECT_EQ(r.hits[2].line_text, "x");
  EXPECT_EQ(r.file_count, 1);
}

TEST(ZoektClient, LineDecoding) {
  using detail::decode_line;
  // The samples below vary "aGVsbG8=", which is "hello": the group "aGVs" gives "hel" and "bG8="
  // gives "lo". An incomplete last group empties the whole result; the "hel" already decoded is
  // not returned.
  EXPECT_EQ(decode_line(""), "");
  EXPECT_EQ(decode_line(b64("hello world\n")), "hello world\n");
  EXPECT_EQ(decode_line("aGVs\nbG8="), "hello");  // characters outside the alphabet are skipped
  EXPECT_EQ(decode_line("aGVsbG8=trailing"), "hello");  // decoding stops at the completing pad
  EXPECT_EQ(decode_line("aGVsbG8"), "");   // last group incomplete without padding
  EXPECT_EQ(decode_line("aGVsbG8=="), "hello");
  EXPECT_EQ(decode_line("aGVsb"), "");     // a single character in the last group
  EXPECT_EQ(decode_line("aGVs=bG8"), "");  // a pad in the wrong place leaves the group incomplete
  // Compare the "=trailing" case: ASCII text after the completing pad is ignored, but a byte
  // outside ASCII spoils the line even there.
  EXPECT_EQ(decode_line("aGVsbG8=\xc3\xa9"), "");  // a character outside ASCII
  // The decoded bytes need not be UTF-8. Here 0xff and 0xfe each turn into one replacement
  // character, and the text around them is kept.
  EXPECT_EQ(decode_line(b64("ok \xff\xfe done")), "ok \xef\xbf\xbd\xef\xbf\xbd done");
}

TEST(ZoektClient, LinesAreCutAt2000Characters) {
  using detail::decode_line;
  // The limit is inclusive: 2000 characters pass unchanged, and with the 2001st the text is cut
  // back to 2000 and the marker is appended.
  const std::string exact(2000, 'a');
  EXPECT_EQ(decode_line(b64(exact)), exact);
  const std::string longer = exact + "b";
  const std::string cut = decode_line(b64(longer));
  EXPECT_EQ(cut, exact + " \u2026[truncated]");
  EXPECT_EQ(cut.size(), 2000u + 1 + 3 + 11);  // 2013 characters; the ellipsis takes 3 bytes
  std::string wide;
  // Two-byte characters show that the limit counts characters: 4000 bytes pass uncut, and the cut
  // falls between characters, not inside one.
  for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";  // 2000 characters, 4000 bytes
  EXPECT_EQ(decode_line(b64(wide)), wide);
  EXPECT_EQ(decode_line(b64(wide + "\xc3\xa9")), wide + " \u2026[truncated]");
}

TEST(ZoektClient, RejectedQueryCarriesTheServerError) {
  StandIn server;
  const std::string long_error(1000, 'e');
  // The text of an Error member is passed on in full, here well over 1000 characters, unlike the
  // bodies below.
  server.answer(400, Json{{"Error", "error parsing regexp: missing closing ): `(foo(` " + long_error}}.dump());
  EXPECT_EQ(expect_unavailable([&] { search_zoekt(server.url(), "foo("); }),
            "zoekt rejected the query: error parsing regexp: missing closing ): `(foo(` " + long_error);

  // A body that is not JSON is quoted itself, limited to its first 300 characters.
  server.answer(400, std::string(1000, 'p'), "text/plain");
  EXPECT_EQ(expect_unavailable([&] { search_zoekt(server.url(), "x"); }),
            "zoekt rejected the query: " + std::string(300, 'p'));

  // JSON without an Error member is handled like plain text: the raw body is quoted, braces
  // included, up to 300 characters.
  const std::string other = Json{{"Message", std::string(400, 'm')}}.dump();
  server.answer(400, other);
  EXPECT_EQ(expect_unavailable([&] { search_zoekt(server.url(), "x"); }),
            "zoekt rejected the query: " + other.substr(0, 300));
}

TEST(ZoektClient, OtherFailuresAreRequestFailures) {
  StandIn server;
  // The body has an Error member, yet the message does not speak of a rejected query: that wording
  // belongs to status 400. The status has to appear in the message.
  server.answer(500, Json{{"Error", "boom"}}.dump());
  const std::string five_hundred = expect_unavailable([&] { search_zoekt(server.url(), "x"); });
  EXPECT_EQ(five_hundred.rfind("zoekt-webserver request failed: ", 0), 0u) << five_hundred;
  EXPECT_NE(five_hundred.find("500"), std::string::npos) << five_hundred;

  const std::string refused = expect_unavailable(
      [&] { search_zoekt("http://127.0.0.1:" + std::to_string(closed_port()), "x"); });
  EXPECT_EQ(refused.rfind("zoekt-webserver request failed: ", 0), 0u) << refused;

  // A 200 status alone is not success; the body must parse as well.
  server.answer(200, "not json", "text/plain");
  const std::string garbled = expect_unavailable([&] { search_zoekt(server.url(), "x"); });
  EXPECT_EQ(garbled.rfind("zoekt-webserver request failed: ", 0), 0u) << garbled;
}

TEST(ZoektClient, ATimeOutIsARequestFailure) {
  httplib::Server slow;
  // The handler sleeps 800 ms against a client limit of 200 ms, and the test allows 700 ms. A
  // client that waited for the answer would therefore miss the bound.
  slow.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content("{}", "application/json");
  });
  const int port = slow.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { slow.listen_after_bind(); });
  while (!slow.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  const std::string message = expect_unavailable([&] {
    search_zoekt("http://127.0.0.1:" + std::to_string(port), "x", {.timeout_seconds = 0.2});
  });
  // Taken before stop() and join(), which may have to wait for the sleeping handler and would
  // spoil the measurement.
  const auto took = std::chrono::steady_clock::now() - start;
  // The server must be stopped before the join, since the thread stays inside listen_after_bind
  // until then.
  slow.stop();
  t.join();
  EXPECT_EQ(message.rfind("zoekt-webserver request failed: ", 0), 0u) << message;
  EXPECT_LT(took, std::chrono::milliseconds(700));
}

TEST(ZoektClient, RepoDocumentsMatchesTheNameExactly) {
  StandIn server;
  // Builds one repository entry of a list answer; without `documents` the whole Stats member is
  // missing, not just the count.
  auto entry = [](const std::string& name, std::optional<int> documents) {
    Json e = {{"Repository", {{"Name", name}}}};
    if (documents) e["Stats"] = {{"Documents", *documents}};
    return e;
  };
  // The query "r:svc" also matches svc-old, which is placed first on purpose: taking the first
  // entry would return 3 instead of 12.
  server.answer_json({{"List", {{"Repos", {entry("svc-old", 3), entry("svc", 12)}}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "svc"), 12);
  EXPECT_EQ(server.paths().back(), "/api/list");
  EXPECT_EQ(server.last_body(), (Json{{"Q", "r:svc"}}));

  server.answer_json({{"List", {{"Repos", {entry("svc-old", 3)}}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "svc"), std::nullopt);
  // A repository that is loaded but empty gives 0, which callers can tell from nullopt, the result
  // when no entry has the name.
  server.answer_json({{"List", {{"Repos", {entry("svc", 0)}}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "svc"), 0);
  server.answer_json({{"List", {{"Repos", {entry("svc", std::nullopt), entry("svc", 5)}}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "svc"), std::nullopt);  // the first match decides
  server.answer_json({{"List", {{"Repos", nullptr}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "svc"), std::nullopt);
  // An entry without a Repository member has no name to match and is passed over, even though it
  // has a count.
  server.answer_json({{"List", {{"Repos", {Json{{"Stats", {{"Documents", 1}}}}}}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "svc"), std::nullopt);
}

TEST(ZoektClient, RepoDocumentsFailuresNeverReadAsRejectedQueries) {
  StandIn server;
  // For a search, status 400 means a rejected query. The listing builds its query from a
  // repository name, so the same status is reported as a failed request.
  server.answer(400, Json{{"Error", "bad"}}.dump());
  const std::string message = expect_unavailable([&] { zoekt_repo_documents(server.url(), "svc"); });
  EXPECT_EQ(message.rfind("zoekt-webserver /api/list failed: ", 0), 0u) << message;
  const std::string refused = expect_unavailable(
      [&] { zoekt_repo_documents("http://127.0.0.1:" + std::to_string(closed_port()), "svc"); });
  EXPECT_EQ(refused.rfind("zoekt-webserver /api/list failed: ", 0), 0u) << refused;
}

TEST(ZoektClient, APassedClientStaysUsableAfterSuccessesAndFailures) {
  StandIn server;
  // One client serves both endpoints through answers of 200, 400, 500 and 200 again. A body left
  // unread or a state kept after a failure would disturb the call that follows. The calls get a
  // pointer, so the client must outlive them.
  HttpClient client;
  server.answer_json({{"Result", {{"Files", {file_match("r", "p", {line_match(1, b64("a"))})}}}}});
  EXPECT_EQ(search_zoekt(server.url(), "a", {.client = &client}).hits.size(), 1u);
  server.answer(400, Json{{"Error", "bad"}}.dump());
  expect_unavailable([&] { search_zoekt(server.url(), "a", {.client = &client}); });
  server.answer(500, "{}");
  expect_unavailable([&] { zoekt_repo_documents(server.url(), "r", {.client = &client}); });
  server.answer_json({{"List", {{"Repos", {Json{{"Repository", {{"Name", "r"}}}, {"Stats", {{"Documents", 2}}}}}}}}});
  EXPECT_EQ(zoekt_repo_documents(server.url(), "r", {.client = &client}), 2);
  server.answer_json({{"Result", {{"Files", {file_match("r", "p", {line_match(1, b64("a"))})}}}}});
  EXPECT_EQ(search_zoekt(server.url(), "a", {.client = &client}).hits.size(), 1u);
}

TEST(ZoektClient, AKeptConnectionClosedByARestartedServerIsReplaced) {
  HttpClient client;
  int port = 0;
  {
    StandIn first;
    port = first.port();
    // The first server answers with one hit and the second with two, so the hit count tells which
    // server replied.
    first.answer_json({{"Result", {{"Files", {file_match("r", "p", {line_match(1, b64("a"))})}}}}});
    EXPECT_EQ(search_zoekt(first.url(), "a", {.client = &client}).hits.size(), 1u);
  }  // the server goes away and closes the connection the client keeps
  // Has to take the same port, or the client would see a different address and open a new
  // connection without touching the kept one.
  StandIn second(port);
  second.answer_json({{"Result", {{"Files", {file_match("r", "p", {line_match(1, b64("a")), line_match(2, b64("b"))})}}}}});
  EXPECT_EQ(search_zoekt(second.url(), "a", {.client = &client}).hits.size(), 2u);
  EXPECT_EQ(second.paths().size(), 1u);  // sent once on the new connection
  // `client` was declared first and so is destroyed after `second`. Closing its connection here
  // spares the server's stop the wait for an idle kept connection.
  client.close();
}

TEST(ZoektClient, ScopedQueryEscapesTheRepositoryName) {
  // The anchors keep "api" from matching api-gateway as well, and the parentheses hold a query
  // such as "a or b" together, so that the repository filter applies to both sides of the "or".
  EXPECT_EQ(scoped_query("api", "needle"), "r:^api$ (needle )");
  EXPECT_EQ(scoped_query("api-gateway", "a or b"), "r:^api\\-gateway$ (a or b )");
  EXPECT_EQ(scoped_query("my.repo_2", "x"), "r:^my\\.repo_2$ (x )");
  // Blank and tab are written as hexadecimal escapes and the quote gets a backslash, so the name
  // stays a single term of the query. Bytes outside ASCII pass through unchanged, as the next
  // check shows.
  EXPECT_EQ(regex_escape("a b(c)\"d\t"), "a\\x{20}b\\(c\\)\\\"d\\x{09}");
  EXPECT_EQ(regex_escape("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(ZoektClient, RepoSearchDropsHitsOfOtherRepositories) {
  StandIn server;
  // The server answers with a file of api-gateway although the query is anchored to api, so the
  // client has to compare names itself.
  server.answer_json({{"Result",
                       {{"Files",
                         {file_match("api", "a.go", {line_match(1, b64("x"))}),
                          file_match("api-gateway", "a.go", {line_match(2, b64("y"))}),
                          file_match("api", "b.go", {line_match(3, b64("z"))})}},
                        {"MatchCount", 9},
                        {"FileCount", 3}}}});
  const ZoektSearchResult r = search_repo(server.url(), "api", "x or y");
  EXPECT_EQ(server.last_body()["Q"], "r:^api$ (x or y )");
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].path, "a.go");
  EXPECT_EQ(r.hits[1].path, "b.go");
  // The server's 9 and 3 include the dropped file. Once something is dropped, both counts are
  // computed from the hits that remain.
  EXPECT_EQ(r.total_matches, 2);
  EXPECT_EQ(r.file_count, 2);

  // Nothing dropped: the server's own counts stand.
  server.answer_json({{"Result", {{"Files", {file_match("api", "a.go", {line_match(1, b64("x"))})}},
                                  {"MatchCount", 7},
                                  {"FileCount", 4}}}});
  const ZoektSearchResult kept = search_repo(server.url(), "api", "x");
  EXPECT_EQ(kept.total_matches, 7);
  EXPECT_EQ(kept.file_count, 4);
}

}  // namespace
}  // namespace tavrin::search

namespace tavrin::search {
namespace {

// Adds the commit that a search's keep_file receives as its second argument; a file made by
// file_match alone passes an empty string there.
Json file_of_commit(const std::string& repo, const std::string& path, const std::string& commit, Json lines) {
  Json f = file_match(repo, path, std::move(lines));
  f["Version"] = commit;
  return f;
}

// Two shard sets of one repository loaded side by side (one of them unpublished) answer with the
// same files twice; the caller keeps the files of the commit it serves, and each file once.
TEST(ZoektClient, KeptFilesAreChosenByRepositoryAndCommitAndKeptOnce) {
  StandIn server;
  server.answer_json({{"Result",
                       {{"Files",
                         {file_of_commit("api", "a.go", "new", {line_match(1, b64("n1")), line_match(4, b64("n4"))}),
                          file_of_commit("api", "a.go", "old", {line_match(2, b64("o2"))}),
                          file_of_commit("api", "b.go", "old", {line_match(3, b64("o3"))}),
                          file_of_commit("api", "b.go", "old", {line_match(3, b64("o3"))}),
                          file_match("web", "c.go", {line_match(5, b64("w5"))})}},
                        {"MatchCount", 40},
                        {"FileCount", 5}}}});
  // Records the arguments of the filter. They arrive as string views, so emplace_back copies them
  // into strings that remain valid after the search.
  std::vector<std::pair<std::string, std::string>> asked;
  const auto keep_old = [&](std::string_view repo, std::string_view commit) {
    asked.emplace_back(repo, commit);
    return repo == "web" || commit == "old";
  };
  const ZoektSearchResult r = search_zoekt(server.url(), "x", {.keep_file = keep_old});
  // Five files come in. The filter refuses a.go of "new", and the second b.go of "old" is a
  // repeat, which leaves three files with one line each. The server's 40 and 5 give way to 3 and
  // 3.
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[0], (ZoektHit{"api", "a.go", 2, "o2"}));
  EXPECT_EQ(r.hits[1], (ZoektHit{"api", "b.go", 3, "o3"}));
  EXPECT_EQ(r.hits[2], (ZoektHit{"web", "c.go", 5, "w5"}));
  EXPECT_EQ(r.total_matches, 3);
  EXPECT_EQ(r.file_count, 3);
  EXPECT_EQ(asked.back(), (std::pair<std::string, std::string>{"web", ""}));  // no Version: ""

  // Nothing dropped: the server's counts stand; without a filter every file match is a hit.
  const auto keep_all = [](std::string_view, std::string_view) { return true; };
  server.answer_json({{"Result", {{"Files", {file_of_commit("api", "a.go", "new", {line_match(1, b64("n1"))})}},
                                  {"MatchCount", 7},
                                  {"FileCount", 4}}}});
  const ZoektSearchResult all = search_zoekt(server.url(), "x", {.keep_file = keep_all});
  EXPECT_EQ(all.total_matches, 7);
  EXPECT_EQ(all.file_count, 4);
  // The same path at two commits. Without a filter both files count; with one that accepts both,
  // the second is still dropped, so repeats are recognised without regard to the commit.
  server.answer_json({{"Result", {{"Files", {file_of_commit("api", "a.go", "a", {line_match(1, b64("1"))}),
                                             file_of_commit("api", "a.go", "b", {line_match(1, b64("1"))})}}}}});
  EXPECT_EQ(search_zoekt(server.url(), "x").hits.size(), 2u);
  EXPECT_EQ(search_repo(server.url(), "api", "x", {.keep_file = keep_all}).hits.size(), 1u);
}

TEST(ZoektClient, RepoListingGivesTheLoadedShardsAndCommits) {
  StandIn server;
  // The commits of the listing come from the Version of the entries under Branches, and the shard
  // and document counts from Stats.
  const Json svc = {{"Repository", {{"Name", "svc"}, {"Branches", {{{"Name", "HEAD"}, {"Version", "c0ffee"}}}}}},
                    {"Stats", {{"Shards", 3}, {"Documents", 12}}}};
  const Json svc_old = {{"Repository", {{"Name", "svc-old"}}}, {"Stats", {{"Shards", 9}}}};
  // svc-old comes first with 9 shards, so a listing that skipped the exact name comparison would
  // show up in the result.
  server.answer_json({{"List", {{"Repos", {svc_old, svc}}}}});
  EXPECT_EQ(zoekt_repo_listing(server.url(), "svc"),
            (ZoektRepoListing{.shards = 3, .documents = 12, .commits = {"c0ffee"}}));
  EXPECT_EQ(server.last_body(), (Json{{"Q", "r:svc"}}));
  // A loaded repository without Stats and Branches gives a listing with default values, while the
  // absence of the name, tested next, gives nullopt.
  server.answer_json({{"List", {{"Repos", {Json{{"Repository", {{"Name", "svc"}}}}}}}}});
  EXPECT_EQ(zoekt_repo_listing(server.url(), "svc"), (ZoektRepoListing{}));
  server.answer_json({{"List", {{"Repos", {Json{{"Repository", {{"Name", "svc-old"}}}}}}}}});
  EXPECT_EQ(zoekt_repo_listing(server.url(), "svc"), std::nullopt);
  server.answer(500, "{}");
  const std::string message = expect_unavailable([&] { zoekt_repo_listing(server.url(), "svc"); });
  EXPECT_EQ(message.rfind("zoekt-webserver /api/list failed: ", 0), 0u) << message;
}

}  // namespace
}  // namespace tavrin::search
