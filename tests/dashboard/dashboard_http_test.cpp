// The dashboard's HTTP face, black-box: `tavrin dashboard --port 0 --no-open` on real sockets. The
// program runs from a directory of its own with a page-file directory beside it that lacks app.js,
// and its data directory holds one registered repository. The source slice, which serves only
// files of a published snapshot, is asked of a repository indexed for real.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "dashboard/dashboard_support.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/registry.h"

namespace tavrin::dashtest {
namespace {

using testing::GitRepo;
using testing::TempDir;

// Both texts are written to disk by install_program and later compared with the served bodies, so
// the page files must arrive byte for byte.
const std::string INDEX_HTML = "<!doctype html><title>dash</title>\n";
const std::string STYLE_CSS = "body { color: black; }\n";

// A program directory: the built `tavrin` (linked, or copied) beside dashboard_assets with
// index.html and style.css only.
fs::path install_program(const fs::path& dir) {
  const fs::path program = dir / "tavrin";
  std::error_code ec;
  // A hard link costs nothing but fails when the two directories lie on different file systems.
  // The error_code overload reports that without throwing, and the copy takes over; a failing copy
  // does throw and ends the set-up.
  fs::create_hard_link(clitest::tavrin_binary(), program, ec);
  if (ec) fs::copy_file(clitest::tavrin_binary(), program);
  testing::write_file(dir / "dashboard_assets" / "index.html", INDEX_HTML);
  testing::write_file(dir / "dashboard_assets" / "style.css", STYLE_CSS);
  return program;
}

// One dashboard process serves the whole suite, so a test must not change the repository or the
// registry. State that belongs to one connection lives in a Client, which each test opens for
// itself.
class DashboardHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_dir_ = new TempDir("tavrin-dash-prog-");
    data_ = new TempDir("tavrin-dash-data-");
    repo_ = new GitRepo();
    repo_->write("dir/a b.txt", "first\r\nsecond\n");
    repo_->add_all();
    repo_->commit();
    // The repository is entered in the registry by hand and no index is run, so these tests need
    // no index tools. The status says "indexed", yet no snapshot was built, which is why the
    // source slices are tested in DashboardSlice instead.
    registry::Registry reg(data_->path() / "registry.db");
    reg.upsert("demo", repo_->path().string(), "python", std::nullopt, "indexed");
    dashboard_ = new DashboardProcess(data_->path(), {"--port", "0", "--no-open"}, install_program(program_dir_->path()));
  }
  // Reverse order of creation: the process object goes first, while the directories it was started
  // on still exist.
  static void TearDownTestSuite() {
    delete dashboard_;
    delete repo_;
    delete data_;
    delete program_dir_;
  }

  // Opens a new connection for each request, so nothing carries over from the one before. A test
  // about keep-alive, pipelining or closing has to hold a Client of its own.
  static Response fetch(const std::string& raw) {
    Client client(dashboard_->port());
    return client.request(raw);
  }

  static TempDir* program_dir_;
  static TempDir* data_;
  static GitRepo* repo_;
  static DashboardProcess* dashboard_;
};

TempDir* DashboardHttp::program_dir_ = nullptr;
TempDir* DashboardHttp::data_ = nullptr;
GitRepo* DashboardHttp::repo_ = nullptr;
DashboardProcess* DashboardHttp::dashboard_ = nullptr;

// A repository of the test's files, committed and indexed as "demo", and the dashboard over its
// data directory.
class DashboardSlice : public ::testing::Test {
 protected:
  void SetUp() override { TAVRIN_REQUIRE_INDEX_TOOLS(); }
  // Call this once, before the first fetch: `dashboard_` is null until the last line. The order
  // matters, since the index reads a committed repository and the dashboard must start over a data
  // directory that already holds the result.
  void serve(const std::function<void(const GitRepo&)>& write_files) {
    write_files(repo_);
    repo_.add_all();
    repo_.commit();
    testing::index_into(repo_.path(), "demo", data_.path());
    dashboard_ = std::make_unique<DashboardProcess>(data_.path());
  }
  Response fetch(const std::string& raw) const {
    Client client(dashboard_->port());
    return client.request(raw);
  }

  TempDir data_{"tavrin-dash-slice-"};
  GitRepo repo_;
  // Declared last so that it is destroyed first, before the repository and the data directory that
  // the process uses.
  std::unique_ptr<DashboardProcess> dashboard_;
};

TEST_F(DashboardHttp, AnnouncesTheBoundPortOnOneLine) {
  const std::string expected =
      "tavrin dashboard listening on http://127.0.0.1:" + std::to_string(dashboard_->port()) + " (Ctrl-C to stop)\n";
  // The whole of standard output is compared, so an additional line would fail the test as well.
  // The fixture asks for port 0, and the line must name the port that the system then gave.
  EXPECT_EQ(dashboard_->stdout_text(), expected);
  EXPECT_NE(dashboard_->port(), 0);
}

const std::vector<std::string> SECURITY_HEADER_NAMES = {"X-Content-Type-Options", "X-Frame-Options",
                                                        "Content-Security-Policy"};

// Takes its own copy of the list and appends the three names at the end. Callers compare the
// result with the header names in order, so the security headers are expected after the ones
// specific to the answer.
std::vector<std::string> with_security_headers(std::vector<std::string> names) {
  names.insert(names.end(), SECURITY_HEADER_NAMES.begin(), SECURITY_HEADER_NAMES.end());
  return names;
}

TEST_F(DashboardHttp, ErrorAnswerBytesAreExact) {
  const Response r = fetch(get("/x"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.header_names(), with_security_headers({"Server", "Date", "Content-Type", "Content-Length"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error": "not found: /x"})");
  // Ten bytes for `{"error": `, fifteen for the quoted message and one for the closing brace make
  // 26, which Content-Length has to repeat.
  EXPECT_EQ(r.body.size(), 26u);
  EXPECT_EQ(r.header("Content-Length"), "26");
  EXPECT_TRUE(r.header("Date")->ends_with(" GMT"));
}

TEST_F(DashboardHttp, HostGuard) {
  struct Case {
    std::string host_header;  // the whole header line, or "" for none
    int status;
    std::string error;
  };
  // Names are compared exactly, so capitals are refused, while the port plays no part: 6080 passes
  // whatever port was bound. The host is what stands before the first colon, which leaves only `[`
  // of an IPv6 literal. The last row shows the quoting: a value with an apostrophe is put in
  // double quotes.
  const std::vector<Case> cases = {
      {"Host: localhost:6080\r\n", 200, ""},
      {"Host: 127.0.0.1\r\n", 200, ""},
      {"Host: LOCALHOST\r\n", 403, "forbidden Host 'LOCALHOST'"},
      {"Host: [::1]:6080\r\n", 403, "forbidden Host '['"},
      {"Host: 10.0.0.5:6080\r\n", 403, "forbidden Host '10.0.0.5'"},
      {"", 403, "forbidden Host ''"},
      {"Host: it's\r\n", 403, "forbidden Host \"it's\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_header);
    const Response r = fetch("GET /api/repos/demo/log HTTP/1.1\r\n" + c.host_header + "\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(DashboardHttp, NoOtherPageMayFrameOrSniffAnAnswer) {
  // A page, a style sheet, an API answer and an error, so the headers are checked on each kind of
  // answer and not just on pages.
  for (const std::string target : {"/", "/style.css", "/api/repos/demo/log", "/x"}) {
    SCOPED_TRACE(target);
    const Response r = fetch(get(target));
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // A missing header becomes an empty policy, so the checks below fail with a readable message
    // instead of reading an empty optional.
    const std::string policy = r.header("Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  }
}

TEST_F(DashboardHttp, APostIsAcceptedOnlyFromTheDashboardsOwnOrigin) {
  const std::string own = std::to_string(dashboard_->port());
  // A valid port that is certain to differ from the bound one: the next number, as 40001 for
  // 40000, or 1 when the dashboard has 65535 and the next number would be out of range.
  const std::string other = std::to_string(dashboard_->port() == 65535 ? 1 : dashboard_->port() + 1);
  struct Case {
    std::string origin_header;
    std::string method;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Origin: http://localhost:" + own + "\r\n", "POST", 405, "method POST not allowed"},
      {"Origin: http://127.0.0.1:" + own + "\r\n", "POST", 405, "method POST not allowed"},
      {"", "POST", 405, "method POST not allowed"},
      // A page of any other local server: another port, scheme or form of the origin.
      {"Origin: http://localhost:" + other + "\r\n", "POST", 403, "forbidden Origin 'http://localhost:" + other + "'"},
      {"Origin: http://127.0.0.1:" + other + "\r\n", "POST", 403, "forbidden Origin 'http://127.0.0.1:" + other + "'"},
      {"Origin: http://localhost\r\n", "POST", 403, "forbidden Origin 'http://localhost'"},
      {"Origin: https://127.0.0.1:" + own + "\r\n", "POST", 403, "forbidden Origin 'https://127.0.0.1:" + own + "'"},
      {"Origin: http://user@localhost:" + own + "\r\n", "POST", 403,
       "forbidden Origin 'http://user@localhost:" + own + "'"},
      {"Origin: http://localhost:" + own + "/\r\n", "POST", 403, "forbidden Origin 'http://localhost:" + own + "/'"},
      {"Origin: null\r\n", "POST", 403, "forbidden Origin 'null'"},
      {"Origin:\r\n", "POST", 403, "forbidden Origin ''"},
      {"Origin: http://[::1\r\n", "POST", 403, "forbidden Origin 'http://[::1'"},
      {"Origin: http://[::1]:6080\r\n", "POST", 403, "forbidden Origin 'http://[::1]:6080'"},
      {"Origin: http://evil.example\r\n", "POST", 403, "forbidden Origin 'http://evil.example'"},
      {"Origin: null\r\n", "GET", 200, ""},
      {"Origin: http://localhost:" + other + "\r\n", "GET", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin_header);
    // A POST to a GET-only path shows that the request passed the guard and reached the route table.
    const std::string target = c.method == "POST" ? "/api/overview" : "/api/repos/demo/log";
    const std::string body = c.method == "POST" ? "{}" : "";
    const Response r = fetch(c.method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" + c.origin_header + "\r\n" + body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(DashboardHttp, PostBodyIsReadAndCheckedBeforeTheGuard) {
  struct Case {
    std::string length_header;
    std::string body;
    std::string host;
    int status;
    std::string error;
    // True where the end of the body cannot be known, so the start of a next request cannot be
    // found either. With a sound length the body has been consumed, and the connection goes on
    // even after an error.
    bool closes;
  };
  // Rows with two faults fix the order of the checks: the length comes first, then the JSON, then
  // the Host. A bad body sent to host `evil` is therefore answered 400, and only a good one
  // reaches the 403. The last row is 300 brackets each way, 600 bytes; it is an array as well as
  // too deep, and the depth is what gets reported.
  const std::vector<Case> cases = {
      {"", "", "localhost", 405, "method POST not allowed", false},
      {"Content-Length: 0\r\n", "", "localhost", 405, "method POST not allowed", false},
      // A length is digits alone: where a body with a sign ends is a guess.
      {"Content-Length: -3\r\n", "", "localhost", 400, "invalid Content-Length", true},
      {"Content-Length:  +2 \r\n", "{}", "localhost", 400, "invalid Content-Length", true},
      {"Content-Length: abc\r\n", "", "localhost", 400, "invalid Content-Length", true},
      {"Content-Length: abc\r\n", "", "evil", 400, "invalid Content-Length", true},
      {"Content-Length: 1\r\n", "{", "evil", 400, "request body is not valid JSON", false},
      {"Content-Length: 2\r\n", "\xff\xfe", "localhost", 400, "request body is not valid JSON", false},
      {"Content-Length: 6\r\n", "[1, 2]", "evil", 400, "request body must be a JSON object", false},
      {"Content-Length: 4\r\n", "null", "localhost", 400, "request body must be a JSON object", false},
      {"Content-Length: 2\r\n", "{}", "evil", 403, "forbidden Host 'evil'", false},
      {"Content-Length: 600\r\n", std::string(300, '[') + std::string(300, ']'), "localhost", 400,
       "request body nests deeper than 256 levels", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length_header + c.body);
    Client client(dashboard_->port());
    const Response r =
        client.request("POST /api/overview HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.length_header + "\r\n" + c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
    if (c.closes) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // The connection carries the next request.
      EXPECT_EQ(client.request(get("/x")).status, 404);
    }
  }
}

TEST_F(DashboardHttp, HeadsThatHttpForbidsAreRefused) {
  // The first Origin in the duplicate case is the dashboard's own, so that header alone would be
  // accepted and the refusal can only come from the second one.
  const std::string own = "http://localhost:" + std::to_string(dashboard_->port());
  struct Case {
    std::string request;
    std::string error;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET /api/repos HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.com\r\n\r\n", "more than one Host header", true},
      {"POST /api/overview HTTP/1.1\r\nHost: localhost\r\nOrigin: " + own +
           "\r\norigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       "more than one Origin header", true},
      {"POST /api/overview HTTP/1.1\r\nHost: localhost\r\nContent-Length: -5\r\n\r\n", "invalid Content-Length", true},
      {"GET /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: +2\r\n\r\n{}", "invalid Content-Length", true},
      {"GET http://evil.com/api/repos HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "request target names another host than the Host header", false},
      {"GET http://127.0.0.1:1/api/repos HTTP/1.1\r\nHost: localhost:1\r\n\r\n",
       "request target names another host than the Host header", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(dashboard_->port());
    const Response r = client.request(c.request);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
    if (c.closes) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(DashboardHttp, ApiRequestsThatAnotherSitesPageCausedAreRefused) {
  struct Case {
    std::string method;
    std::string target;
    std::string site;  // the Sec-Fetch-Site value, or "" for none
    int status;
  };
  // Ports do not count when a browser decides what is the same site, so a page of another local
  // server arrives as `same-site` and has to be refused along with `cross-site`. A missing header
  // is accepted, since clients that are not browsers do not send it.
  const std::vector<Case> cases = {
      {"GET", "/api/search?q=needle", "same-site", 403},  // an <img> on a page of another local port
      {"GET", "/api/search?q=needle", "cross-site", 403},
      {"POST", "/api/overview", "same-site", 403},
      {"GET", "/api/repos/demo/log", "same-origin", 200},
      {"GET", "/api/repos/demo/log", "none", 200},  // the address typed by the user
      {"GET", "/api/repos/demo/log", "", 200},
      {"GET", "/style.css", "cross-site", 200},  // the page files are no API
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.site);
    const std::string header = c.site.empty() ? "" : "Sec-Fetch-Site: " + c.site + "\r\n";
    // The log path answers 200 and needs no index, which makes it a fit target for requests that
    // should pass. The POST carries a valid `{}` so that the body check cannot answer before the
    // header is judged.
    const Response r = fetch(c.method == "GET" ? get(c.target, "localhost", header) : post(c.target, "{}", header));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.error(), "forbidden Sec-Fetch-Site '" + c.site + "'");
    }
  }
}

TEST_F(DashboardHttp, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Client client(dashboard_->port());
  client.send_raw("POST /api/overview HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                  "Expect: 100-continue\r\n\r\n");
  // The body is held back until the interim answer has come. A server that waited for the body
  // first would leave both sides waiting for each other.
  const Response interim = client.read_response();
  EXPECT_EQ(interim.raw_head, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send_raw("{}");
  EXPECT_EQ(client.read_response().error(), "method POST not allowed");
}

TEST_F(DashboardHttp, LimitsOfTheLayer) {
  {
    // A body over 1 MiB is refused before it is read, and the connection ends.
    Client client(dashboard_->port());
    // The length is one byte over the limit, 1024 * 1024 + 1, and a single byte of the body is
    // sent. An answer therefore shows that the declared length was enough for the refusal.
    client.send_raw("POST /api/overview HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n{");
    const Response r = client.read_response();
    EXPECT_EQ(r.status_line, "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(r.body, R"({"error": "request body too large"})");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client(dashboard_->port());
    // The chunked body itself is well formed, so what is refused is the encoding. Only the shape
    // of the error is checked, one JSON member, and its wording is left free.
    const Response r = client.request(
        "POST /api/overview HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.json().size(), 1u);
    EXPECT_TRUE(client.closed_by_server());
  }
  // Methods the server does not know at all get 501 and lose the connection, unlike a POST to a
  // GET-only path, which gets 405 and may go on.
  for (const std::string method : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
    Client client(dashboard_->port());
    const Response r = client.request(method + " /api/repos HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_EQ(r.error(), "unsupported method '" + method + "'");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client(dashboard_->port());
    const Response r = client.request("GET /api/repos HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                                      std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(client.closed_by_server());
  }
  // A request line without a version, an unknown version and a header line without a colon. Either
  // status will do, since a bad version may be reported as 505 and bad syntax as 400.
  for (const std::string bad : {"GET /api/repos\r\n\r\n", "GET /api/repos HTTP/2.0\r\n\r\n",
                                "GET /api/repos HTTP/1.1\r\nno colon here\r\n\r\n"}) {
    Client client(dashboard_->port());
    const Response r = client.request(bad);
    EXPECT_TRUE(r.status == 400 || r.status == 505) << bad;
    EXPECT_EQ(r.json().size(), 1u);
  }
}

TEST_F(DashboardHttp, TwoDifferentContentLengthsAreRefusedAndTheConnectionEnds) {
  {
    // What a second reader of the head would take for a second request is never answered.
    Client client(dashboard_->port());
    // With a length of 2 the body is `{}` and the 44 bytes after it form a second request; with a
    // length of 44 nearly all of those bytes belong to the body. The two readings disagree on
    // where the next request starts, so neither may be chosen.
    client.send_raw("POST /api/overview HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                    "Content-Length: 44\r\n\r\n{}GET /api/repos HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const Response r = client.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "conflicting Content-Length headers");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // The same value twice is one length.
    Client client(dashboard_->port());
    // The second header differs in case and has an additional blank before its value, so names are
    // matched without case and values are trimmed before they are compared. The next request on
    // the connection then shows that the body ended in the right place.
    const Response r = client.request(
        "POST /api/overview HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\ncontent-length:  2\r\n\r\n{}");
    EXPECT_EQ(r.error(), "method POST not allowed");
    EXPECT_EQ(client.request(get("/x")).status, 404);
  }
}

TEST_F(DashboardHttp, AClientIsServedWhile300SlowSocketsAreOpen) {
  // Each sends the start of a request head and then nothing more, as a trickling client does.
  std::vector<std::unique_ptr<Client>> slow;
  // The vector keeps the sockets open until the test ends. They are more than the 256 places that
  // AnotherUsersConnectionsEvictNoneOfTheOwners fills, so a new client can only be served if
  // unfinished heads do not hold on to their places.
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Client>(dashboard_->port()));
    slow.back()->send_raw("GET /api/repos HTTP/1.1\r\nHo");
  }
  for (int i = 0; i < 3; ++i) {
    Client client(dashboard_->port());
    EXPECT_EQ(client.request(get("/api/repos/demo/log")).status, 200) << i;
  }
}

TEST_F(DashboardHttp, AnUnfinishedHeadIsAnswered408AndASilentConnectionIsClosed) {
  Client silent(dashboard_->port());
  // Opened beside the silent connection, so the time limits of both run at once and the test waits
  // for them together.
  Client partial(dashboard_->port());
  partial.send_raw("GET /api/repos HTTP/1.1\r\nHost: loc");
  const Response r = partial.read_response(60000);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.error(), "no complete request head within 5 seconds");
  EXPECT_TRUE(partial.closed_by_server());
  // This client never began a request, so there is nothing to answer and only the close is
  // checked.
  EXPECT_TRUE(silent.closed_by_server(60000));
}

// The number after "<key>:" in /proc/<pid>/<file>, or -1 when the kernel does not say.
long long proc_figure(pid_t pid, const std::string& file, const std::string& key) {
  // A file that cannot be opened gives no lines and ends in the -1 below.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // std::stoll skips the blanks after the colon and stops at the unit, so `VmHWM:   5120 kB`
    // gives 5120.
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// The dashboard's peak resident memory in KiB.
long long peak_rss_kib(pid_t pid) { return proc_figure(pid, "status", "VmHWM"); }
// Bytes the dashboard has read from files and sockets so far.
long long bytes_read(pid_t pid) { return proc_figure(pid, "io", "rchar"); }

TEST_F(DashboardSlice, ASourceSliceIsBoundedAndSaysWhereTheNextPartStarts) {
  serve([](const GitRepo& repo) {
    // 50 MB in one million lines.
    {
      // The inner block closes the stream, so the file is complete on disk before serve adds and
      // commits it.
      std::ofstream big(repo.path() / "big.txt", std::ios::binary);
      const std::string pad(40, 'x');
      for (int i = 1; i <= 1000000; ++i) big << "line " << i << " " << pad << "\n";
    }
    testing::write_file(repo.path() / "long.txt", std::string(3 * 1024 * 1024, 'y') + "\nshort\n");
  });
  // The kernel's peak figure does not fall again, so it is read before the first large request and
  // only the growth is judged later.
  const long long peak_before = peak_rss_kib(dashboard_->pid());

  const Response whole = fetch(get("/api/repos/demo/file?p=big.txt&start=1&end=1000000000"));
  ASSERT_EQ(whole.status, 200);
  // Five thousand lines of about 50 characters come to some 270 KB, far below the byte budget.
  // Here the limit on the number of lines makes the cut, and long.txt tests the other limit
  // further down.
  EXPECT_LT(whole.body.size(), 2u * 1024 * 1024);
  const Json slice = whole.json();
  ASSERT_EQ(slice["lines"].size(), 5000u);
  EXPECT_EQ(slice["lines"][4999], "line 5000 " + std::string(40, 'x'));
  EXPECT_EQ(slice["end"], 1000000000);
  EXPECT_EQ(slice["truncated"], true);
  EXPECT_EQ(slice["nextStart"], 5001);

  // Goes on at the `nextStart` of the answer above. Both ends of a window count, so 5001 to 5002
  // is two lines.
  const Json next = fetch(get("/api/repos/demo/file?p=big.txt&start=5001&end=5002")).json();
  EXPECT_EQ(next["lines"], Json::array({"line 5001 " + std::string(40, 'x'), "line 5002 " + std::string(40, 'x')}));
  EXPECT_FALSE(next.contains("truncated"));
  // The last lines of the file: nothing was cut.
  const Json tail = fetch(get("/api/repos/demo/file?p=big.txt&start=999999")).json();
  EXPECT_EQ(tail["lines"].size(), 2u);
  EXPECT_FALSE(tail.contains("truncated"));

  // One line longer than the whole budget is sent cut, and the next part starts after it.
  const Json cut = fetch(get("/api/repos/demo/file?p=long.txt")).json();
  // The line of 3 MiB is cut to 1 MiB. Windows are counted in lines, so the next start has to be
  // 2: starting at 1 again would return the same piece each time.
  ASSERT_EQ(cut["lines"].size(), 1u);
  EXPECT_EQ(cut["lines"][0].get<std::string>().size(), 1024u * 1024);
  EXPECT_EQ(cut["lastLineCut"], true);
  EXPECT_EQ(cut["nextStart"], 2);

  // A window that starts beyond the lines a file of 50 MB can hold reads nothing of it.
  if (bytes_read(dashboard_->pid()) >= 0) {
    // The file has 52,888,896 bytes, and a file cannot hold more lines than bytes, so a start of
    // 60,000,000 is past the end whatever the contents are. The window is tried with and without
    // an end.
    for (const std::string window : {"start=60000000", "start=60000000&end=70000000"}) {
      SCOPED_TRACE(window);
      const long long before = bytes_read(dashboard_->pid());
      const Response r = fetch(get("/api/repos/demo/file?p=big.txt&" + window));
      EXPECT_EQ(r.json()["lines"], Json::array()) << r.body;
      // The counter also includes what the dashboard reads from sockets and other files, hence an
      // allowance of 1 MiB. Reading big.txt through would add more than 50 times that.
      EXPECT_LT(bytes_read(dashboard_->pid()) - before, 1024 * 1024);
    }
  }

  // Four at once leave the dashboard's memory where it was, give or take.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([this] { fetch(get("/api/repos/demo/file?p=big.txt&start=1&end=1000000000")); });
  }
  for (std::thread& t : readers) t.join();
  // The figures are in KiB, so the allowance is 64 MiB. Four copies of the file in memory would
  // take more than 200.
  EXPECT_LT(peak_rss_kib(dashboard_->pid()) - peak_before, 64 * 1024);
}

// A slice is cut by what its answer takes once escaped (six bytes for a control character, twelve
// for a character beyond the Basic Multilingual Plane), close to the budget whatever the text, and
// clients that pipeline slices of control characters without reading what comes back leave the
// dashboard's memory near where it was: each connection holds about one answer of a mebibyte, not six.
TEST_F(DashboardSlice, AnswersThatClientsDoNotTakeHoldLittleMemory) {
  struct Case {
    std::string file;
    std::string line;
  };
  // The lines differ in how much they grow when escaped: 1000 control characters become 6000
  // bytes, 1000 quotes and backslashes become 2000, 300 emoji become 3600, and plain letters stay
  // as they are.
  const std::vector<Case> cases = {
      {"controls.txt", std::string(1000, '\x01')},
      {"quotes.txt", std::string(500, '"') + std::string(500, '\\')},
      {"cjk.txt", [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xe6\xbc\xa2"; return s; }()},
      {"emoji.txt", [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xf0\x9f\x98\x80"; return s; }()},
      {"plain.txt", std::string(1000, 'p')},
  };
  serve([&](const GitRepo& repo) {
    for (const Case& c : cases) {
      std::ofstream file(repo.path() / c.file, std::ios::binary);
      // At 8000 lines each file is several times the budget, so the slices below are cut by their
      // size and `truncated` must be set.
      for (int i = 0; i < 8000; ++i) file << c.line << "\n";
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Response r = fetch(get("/api/repos/demo/file?p=" + c.file + "&start=1&end=8000"));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    const Json slice = r.json();
    ASSERT_FALSE(slice["lines"].empty());
    EXPECT_EQ(slice["lines"][0], c.line);
    EXPECT_EQ(slice["truncated"], true);
    EXPECT_EQ(slice["nextStart"], slice["lines"].size() + 1);
    // Within the budget, and short of it by less than a line.
    const std::size_t line_bytes = json::dumps(Json(c.line)).size() + 2;
    // Above the budget, each line is allowed four bytes for its quotes and separator, and 200
    // bytes go to the other members of the answer.
    EXPECT_LE(r.body.size(), 1024u * 1024 + slice["lines"].size() * 4 + 200);
    // `line_bytes` is what one more line would take, 1004 for a plain line of 1000 letters. If the
    // answer plus that still fell short of the budget, the slice would have been cut too early.
    EXPECT_GE(r.body.size() + line_bytes, 1024u * 1024) << r.body.size();
  }

  const std::string request = get("/api/repos/demo/file?p=controls.txt&start=1&end=8000");
  constexpr int CLIENTS = 64;
  // Read again after the slices above, so that their memory does not count as growth caused by the
  // waiting clients.
  const long long peak_before = peak_rss_kib(dashboard_->pid());
  std::vector<std::unique_ptr<Client>> clients;
  std::string pipelined;
  // Eight requests in one write. Were the answers to all of them built at once, 64 clients would
  // make the dashboard hold about 512 MiB.
  for (int i = 0; i < 8; ++i) pipelined += request;
  for (int i = 0; i < CLIENTS; ++i) {
    // The small receive buffer lets the kernel take little of an answer, so the rest has to wait
    // on the server's side, where the test measures it.
    clients.push_back(std::make_unique<Client>(dashboard_->port(), /*receive_buffer=*/4096));
    clients.back()->send_raw(pipelined);
  }
  // A connection is written to once its first answer is made.
  for (const auto& client : clients) {
    // Waits until something can be read but does not read it, as taking the answer would free the
    // memory under test. After the loop each client has an answer on its way.
    pollfd pfd{client->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1);
  }
  const long long grown_kib = peak_rss_kib(dashboard_->pid()) - peak_before;
  std::cout << "peak memory grew by " << grown_kib / 1024 << " MiB with " << CLIENTS << " clients\n";
  // Four MiB for each client, 256 MiB together. One answer of about a mebibyte fits easily; six
  // for each client, 384 MiB together, would not.
  EXPECT_LT(grown_kib, CLIENTS * 4 * 1024) << "the dashboard grew by " << grown_kib / 1024 << " MiB";
}

TEST_F(DashboardHttp, ConnectionsPersistUntilTheClientCloses) {
  Client client(dashboard_->port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request(get("/api/repos/demo/log")).status, 200);
  // A GET with a body: the body plays no part and the next request still parses.
  EXPECT_EQ(client.request("GET /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello").status, 404);
  // Two requests in one write.
  client.send_raw(get("/a") + get("/b"));
  // Pipelined answers come back in the order of their requests, so the paths in the messages tell
  // the two apart.
  EXPECT_EQ(client.read_response().error(), "not found: /a");
  EXPECT_EQ(client.read_response().error(), "not found: /b");
  const Response last = client.request(get("/x", "localhost", "Connection: close\r\n"));
  EXPECT_EQ(last.status, 404);
  EXPECT_TRUE(client.closed_by_server());

  // HTTP/1.0 has no persistent connections by default, so the server closes after the answer
  // although no Connection header asked for it.
  Client old(dashboard_->port());
  old.send_raw("GET /x HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(old.read_response().status, 404);
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(DashboardHttp, PageFilesAndPagePaths) {
  const Response root = fetch(get("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header_names(),
            with_security_headers({"Server", "Date", "Content-Type", "Cache-Control", "Content-Length"}));
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("Cache-Control"), "no-cache");
  EXPECT_EQ(root.body, INDEX_HTML);
  // The query string plays no part in finding a page file.
  EXPECT_EQ(fetch(get("/index.html?x=1")).body, INDEX_HTML);
  const Response css = fetch(get("/style.css"));
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, STYLE_CSS);

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The messages tell the stages apart. app.js is a known name whose file is absent, while
  // favicon.ico is no route at all. Routes are matched before decoding, so `%61pi` is not `api`,
  // but the slug is decoded for the message, as `x%2Fy` becomes `x/y`. The fragment is dropped,
  // and an unclosed bracket in the host is a bad request, not an unknown path.
  const std::vector<Case> cases = {
      {"/app.js", 404, "no asset app.js"},
      {"/api", 404, "not found: /api"},
      {"/favicon.ico", 404, "not found: /favicon.ico"},
      {"//style.css", 404, "not found: "},  // an authority, not a path
      {"/%61pi/repos", 404, "not found: /%61pi/repos"},
      {"/api/repos/x%2Fy", 404, "not found: /api/repos/x/y"},
      {"http://127.0.0.1:1/api/repos/x%2Fy#frag", 404, "not found: /api/repos/x/y"},
      {"http://[::1/api/repos", 400, "invalid request path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = fetch(get(c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(DashboardHttp, RouteTableAnswers) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  // The method is judged before the repository is looked up: a POST to the log of `ghost` gets
  // 405, not 404. An empty slug between two slashes still reaches the look-up, whereas a bare
  // trailing slash matches no route.
  const std::vector<Case> cases = {
      {"POST", "/api/overview", 405, "method POST not allowed"},
      {"POST", "/api/repos/demo/log", 405, "method POST not allowed"},
      {"POST", "/api/repos/ghost/log", 405, "method POST not allowed"},
      {"GET", "/api/repos/", 404, "not found: /api/repos/"},
      {"GET", "/api/repos/abc/log/more", 404, "not found: /api/repos/abc/log/more"},
      {"GET", "/api/repos/abc/other", 404, "not found: /api/repos/abc/other"},
      {"GET", "/api/tools/x", 404, "not found: /api/tools/x"},
      {"GET", "/api/repos//log", 404, "no such repo: "},
      {"GET", "/api/repos/ghost", 404, "no such repo: ghost"},
      {"GET", "/api/repos/ghost/file?p=x", 404, "no such repo: ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = fetch(c.method == "GET" ? get(c.target) : post(c.target, "{}"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(DashboardSlice, QueryValuesArePercentDecoded) {
  serve([](const GitRepo& repo) { repo.write("dir/a b.txt", "first\r\nsecond\n"); });
  // p is split, "+"-decoded and percent-decoded; the empty parameter is dropped, the first p counts.
  const Response r = fetch(get("/api/repos/demo/file?p=dir%2Fa+b.txt&p=other&empty=&start=2&end="));
  ASSERT_EQ(r.status, 200) << r.body;
  // The carriage return is not part of the line. An empty `end` counts as not given, and the
  // default end is the start plus 200, here 202, even though the file has only two lines.
  EXPECT_EQ(r.body, R"({"path": "dir/a b.txt", "start": 2, "end": 202, "lines": ["second"]})");
}

TEST_F(DashboardHttp, PeerOfAnotherUserIsRefused) {
  // Only a privileged process may switch to another user, so the test is skipped elsewhere instead
  // of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
  const auto setpriv = process::which("setpriv");
  const auto curl = process::which("curl");
  if (!setpriv || !curl) GTEST_SKIP() << "setpriv or curl is not installed";
  process::RunOptions options;
  options.stdout_mode = process::Output::Capture;
  options.stderr_mode = process::Output::Capture;
  options.timeout = std::chrono::milliseconds(30000);
  const std::string url = "http://127.0.0.1:" + std::to_string(dashboard_->port()) + "/api/repos";
  // curl prints the body and then, through `-w`, the status on a line of its own, so one
  // comparison covers both.
  const process::RunResult other = process::run(
      {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups", curl->string(), "-s", "-w",
       "\n%{http_code}", url},
      options);
  EXPECT_EQ(other.stdout_bytes, "{\"error\": \"forbidden peer\"}\n403") << other.stderr_bytes;
  // The same client as this user is served.
  const process::RunResult same = process::run({curl->string(), "-s", "-w", "\n%{http_code}", url}, options);
  EXPECT_TRUE(same.stdout_bytes.ends_with("\n200")) << same.stdout_bytes;
}

// Another user's connections are refused before they take a place: however many come, no
// connection of the owner's that waits for its client is given up for them.
TEST_F(DashboardHttp, AnotherUsersConnectionsEvictNoneOfTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
  const auto setpriv = process::which("setpriv");
  const auto curl = process::which("curl");
  if (!setpriv || !curl) GTEST_SKIP() << "setpriv or curl is not installed";
  // Every place is taken by a connection that has had its answer and waits for its next request.
  std::vector<std::unique_ptr<Client>> owners;
  // Each answer is read before the next connection is opened, which leaves the earlier ones idle.
  // Idle connections are the ones a server could give up for a newcomer, so they are what this
  // test needs.
  for (int i = 0; i < 256; ++i) {
    owners.push_back(std::make_unique<Client>(dashboard_->port()));
    ASSERT_EQ(owners.back()->request(get("/api/repos")).status, 200) << i;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(dashboard_->port()) + "/api/repos";
  std::vector<std::string> argv = {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups",
                                   curl->string(), "-s", "-w", "%{http_code}\n"};
  // Each URL needs its own `-o`. curl writes the `-w` text once per transfer, which gives the
  // eight lines of 403 expected below.
  for (int i = 0; i < 8; ++i) argv.insert(argv.end(), {"-o", "/dev/null", url});
  process::RunOptions options;
  options.timeout = std::chrono::milliseconds(30000);
  const process::RunResult other = process::run(argv, options);
  EXPECT_EQ(other.stdout_bytes, "403\n403\n403\n403\n403\n403\n403\n403\n") << other.stderr_bytes;
  int evicted = 0;
  for (const auto& owner : owners) {
    pollfd pfd{owner->fd(), POLLIN, 0};
    // An idle open connection has nothing to read, so poll returns 0 at once. A connection that
    // the server closed reports an end of file or a hang-up and is counted.
    if (::poll(&pfd, 1, 0) != 0) ++evicted;
  }
  EXPECT_EQ(evicted, 0);
  // An open socket alone does not show that the server still listens to it, so the oldest
  // connection is used for one more request.
  EXPECT_EQ(owners.front()->request(get("/api/repos")).status, 200);
}

TEST(DashboardCommand, StartFailuresAreOneErrorLine) {
  TempDir data("tavrin-dash-data-");
  const process::Environment env = clitest::cli_env(data.path());
  // Holds its port for the whole test, which makes the two starts below on the same port fail.
  DashboardProcess running(data.path());
  ASSERT_NE(running.port(), 0);

  const clitest::Outcome in_use =
      clitest::run_tavrin({"dashboard", "--port", std::to_string(running.port()), "--no-open"}, env);
  EXPECT_EQ(in_use.code, 1) << clitest::describe(in_use);
  EXPECT_EQ(in_use.out, "");
  // The port, where it came from and how to choose another.
  const std::string port = std::to_string(running.port());
  // The message names the source of the port, here the option and below the environment variable,
  // so the user knows which one to change. Errno 98 is the number Linux gives to an address in
  // use.
  EXPECT_EQ(in_use.err, "error: cannot listen on 127.0.0.1:" + port +
                            " (--port): [Errno 98] Address already in use; choose another port with --port or "
                            "TAVRIN_DASHBOARD_PORT\n");
  process::Environment port_env = env;
  port_env["TAVRIN_DASHBOARD_PORT"] = port;
  const clitest::Outcome by_setting = clitest::run_tavrin({"dashboard", "--no-open"}, port_env);
  EXPECT_EQ(by_setting.code, 1);
  EXPECT_EQ(by_setting.err, "error: cannot listen on 127.0.0.1:" + port +
                                " (TAVRIN_DASHBOARD_PORT): [Errno 98] Address already in use; choose another port "
                                "with --port or TAVRIN_DASHBOARD_PORT\n");

  // The number is read without trouble and then fails the range check, so the message differs from
  // the one for `sixty`, which is not a number at all. No port is bound in either case.
  const clitest::Outcome too_big = clitest::run_tavrin({"dashboard", "--port", "70000", "--no-open"}, env);
  EXPECT_EQ(too_big.code, 1);
  EXPECT_EQ(too_big.err, "error: the dashboard port must be a port number from 0 to 65535, got 70000\n");

  process::Environment bad_env = env;
  bad_env["TAVRIN_DASHBOARD_PORT"] = "sixty";
  const clitest::Outcome bad = clitest::run_tavrin({"dashboard", "--no-open"}, bad_env);
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: invalid literal for int() with base 10: 'sixty'\n");

  // Ctrl-C is a clean stop.
  EXPECT_EQ(running.stop(), 0);
  EXPECT_EQ(running.stderr_text(), "");
}

}  // namespace
}  // namespace tavrin::dashtest
