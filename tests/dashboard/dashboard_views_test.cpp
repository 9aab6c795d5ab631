// The dashboard's read-only views, black-box over a data directory built by real index runs: the
// repository list and one detail byte for byte, the overview, the package graph, the log tail of a
// growing log and the source slice.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "dashboard/dashboard_support.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"

namespace tavrin::dashtest {
namespace {

using testing::GitRepo;
using testing::TempDir;

// Quotes and escapes a string as JSON, for splicing into the expected bodies.
std::string q(const std::string& s) { return json::dumps(Json(s)); }

// Bytes of the regular files below `dir` (links not followed), or 0 when it does not exist.
uint64_t tree_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file() follows links, so links have to be excluded separately or their targets
    // would be counted.
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

uint64_t shard_bytes(const fs::path& data, const std::string& slug) {
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(data / ".zoekt")) {
    // Shards of all repositories share one directory and are told apart by the file name's start,
    // such as "alpha_v".
    if (entry.path().filename().string().starts_with(slug + "_v") && entry.is_regular_file()) {
      total += entry.file_size();
    }
  }
  return total;
}

// The two indexed repositories and the running dashboard are built once and shared by the tests of
// the suite. What a test writes into them, such as the log or extra files in the working tree,
// stays for those that run after it.
class DashboardViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    data_ = new TempDir("tavrin-dash-views-");
    // Beta is indexed first so that the sorted order of the answers cannot come from the order of
    // registration. This also fixes the positions in repos_ and published_, beta at 0 and alpha at
    // 1, on which repo() and published() depend.
    for (const std::string slug : {"beta", "alpha"}) {
      auto* repo = new GitRepo();
      repo->write("pkg/__init__.py", "");
      repo->write("pkg/shapes.py", "class Shape:\n    def area(self):\n        return 0\n");
      if (slug == "alpha") add_slice_files(*repo);
      repo->add_all();
      repo->commit("sources");
      repos_.push_back(repo);
      published_.push_back(testing::index_into(repo->path(), slug, data_->path()));
    }
    // Packages of both repositories, and an edge whose far end has no package row.
    const auto db = sqlite::Connection::open(data_->path() / "registry.db");
    // The ids are given explicitly, so the tests can pick these packages out and predict the edges
    // between them. Edges run inside alpha and in both directions between alpha and beta.
    db->exec(
        "INSERT INTO packages(id, repo, name) VALUES (9001, 'alpha', 'npm:a'), (9002, 'beta', 'npm:b'),"
        " (9003, 'alpha', 'npm:a2');"
        "INSERT INTO edges(from_package_id, to_package_id) VALUES (9001, 9002), (9002, 9003), (9001, 9003),"
        " (9003, 9002), (9001, 424242);");
    dashboard_ = new DashboardProcess(data_->path());
  }
  static void TearDownTestSuite() {
    // The dashboard is stopped before the repositories and the data directory it reads are
    // removed. When the set-up was skipped the pointers are null and deleting them does nothing.
    delete dashboard_;
    for (GitRepo* repo : repos_) delete repo;
    repos_.clear();
    published_.clear();
    delete data_;
  }

  void SetUp() override {
    // Skipping in the suite's set-up leaves the pointer null; without this check each test would
    // use a dashboard that was never started.
    if (dashboard_ == nullptr) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
  }

  // Tracked files of alpha that the source slice is asked for.
  static void add_slice_files(const GitRepo& alpha) {
    // Mixes three things in one file: a CRLF line end, a lone carriage return as a line end, and a
    // byte that is not UTF-8. It must read as three lines.
    alpha.write("notes/bad.txt", std::string("ok\r\nbro\xff" "ken\rlast"));
    alpha.write("notes/ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    // The link resolves to notes/bad.txt inside the repository, so it may be followed, unlike the
    // link out of it that the source slice test adds.
    alpha.symlink("../bad.txt", "notes/sub/inside.txt");
    alpha.write("odd\xff/name\xfe.txt", "odd\n");  // shown as odd\ufffd/name\ufffd.txt
    alpha.write("twin\xfe.txt", "left\n");
    alpha.write("twin\xff.txt", "right\n");
    alpha.write("node_modules/lib/index.js", "module.exports = 1;\n");  // tracked, never in scope
  }

  // Opens a new connection for each request, so no state is carried from one to the next on the
  // client's side.
  static Response fetch(const std::string& target) {
    Client client(dashboard_->port());
    return client.request(get(target));
  }

  // The positions follow the order of indexing; any slug other than "beta" selects alpha.
  static const GitRepo& repo(const std::string& slug) { return *repos_[slug == "beta" ? 0 : 1]; }
  static const testing::PublishedSnapshot& published(const std::string& slug) {
    return published_[slug == "beta" ? 0 : 1];
  }

  // The repository row as the dashboard must write it, from the registry and the disk.
  static std::string expected_row(const std::string& slug) {
    // Opened anew on each call, so the row is compared with what is stored now. The slug must be
    // registered, since the result is dereferenced unchecked.
    registry::Registry reg(data_->path() / "registry.db");
    const registry::RegisteredRepo entry = *reg.get(slug);
    const auto& out = published(slug).outcome;
    const fs::path data = data_->path();
    // Sizes are measured on disk at the time of the call, because they depend on what the indexers
    // wrote and cannot be constants.
    const uint64_t scip = tree_bytes(config::index_dir(slug, data));
    const uint64_t zoekt = shard_bytes(data, slug);
    const auto recovery = registry::recovery_for(entry);
    // Written out as text, not built as JSON, so that key order, spacing and nulls are checked
    // too. A new key in the row has to be added here at its exact place.
    return "{\"slug\": " + q(slug) + ", \"path\": " + q(entry.path) + ", \"language\": " + q(entry.language) +
           ", \"status\": " + q(entry.status) + ", \"damaged\": null, \"scipState\": " + (entry.scip_state ? q(*entry.scip_state) : "null") +
           ", \"scipEnabled\": " + (entry.scip_enabled ? "true" : "false") +
           ", \"semanticIndexedAt\": null, \"semanticDeclined\": false, \"lastIndexed\": " +
           q(timeutil::format_iso(entry.last_indexed)) + ", \"freshness\": {\"commit\": " + q(out.commit_sha) +
           ", \"freshness\": \"fresh\", \"stale\": false, \"generation\": " + q(out.generation) +
           ", \"generatedAt\": " + q(out.published_at) + "}, \"indexing\": null, \"recovery\": " + (recovery ? q(*recovery) : "null") + ", \"reason\": null" +
           ", \"storageBytes\": {\"scip\": " + std::to_string(scip) + ", \"zoekt\": " + std::to_string(zoekt) +
           ", \"lance\": 0, \"total\": " + std::to_string(scip + zoekt) + "}}";
  }

  static fs::path log_path(const std::string& slug) { return config::index_log(slug, data_->path()); }

  static TempDir* data_;
  static std::vector<GitRepo*> repos_;
  static std::vector<testing::PublishedSnapshot> published_;
  static DashboardProcess* dashboard_;
};

// Null is what tells SetUp and TearDownTestSuite that nothing was built.
TempDir* DashboardViews::data_ = nullptr;
std::vector<GitRepo*> DashboardViews::repos_;
std::vector<testing::PublishedSnapshot> DashboardViews::published_;
DashboardProcess* DashboardViews::dashboard_ = nullptr;

TEST_F(DashboardViews, RepositoryListIsExact) {
  const Response r = fetch("/api/repos");
  ASSERT_EQ(r.status, 200) << r.body;
  // Alpha comes first although beta was registered first.
  EXPECT_EQ(r.body, "{\"repos\": [" + expected_row("alpha") + ", " + expected_row("beta") + "]}");
}

TEST_F(DashboardViews, RepositoryDetailIsExact) {
  const Response r = fetch("/api/repos/alpha");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& out = published("alpha").outcome;
  struct stat st {};
  ASSERT_EQ(::stat(out.db_path.c_str(), &st), 0);
  // The body prints the time as a floating-point number, so the same sum of seconds and
  // nanoseconds is formed here. Another way of combining them could round to a neighbouring double
  // and print other digits.
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  std::string row = expected_row("alpha");
  // Removes the closing brace: the detail is the list's row with further keys after it.
  row.pop_back();
  const std::string prefix = row + ", \"snapshots\": [{\"name\": " + q(out.versioned_name) + ", \"bytes\": " +
                             std::to_string(st.st_size) + ", \"mtime\": " + json::python_float_repr(mtime) +
                             ", \"current\": true}], \"capabilities\": ";
  // Alpha holds packages 9001 and 9003. Their edges lead to 9002 twice and to 9003 once, which
  // gives two sorted names without repeats; 424242 has no name and is left out. The edge from 9001
  // to 9003 lies inside alpha and so counts in both lists.
  const std::string suffix =
      ", \"graph\": {\"dependsOn\": [\"alpha:npm:a2\", \"beta:npm:b\"], \"dependedOnBy\": [\"alpha:npm:a\", \"beta:npm:b\"]}, "
      "\"logPath\": " +
      q(log_path("alpha").string()) + "}";
  // Both ends must match before the middle is cut out by their lengths; otherwise the cut would
  // fall at the wrong place.
  ASSERT_TRUE(r.body.starts_with(prefix)) << r.body << "\n---\n" << prefix;
  ASSERT_TRUE(r.body.ends_with(suffix)) << r.body;
  // The embedded status report is the getIndexStatus answer of the MCP server.
  const Json capabilities =
      json::parse(r.body.substr(prefix.size(), r.body.size() - prefix.size() - suffix.size()));
  EXPECT_EQ(capabilities["repo"], "alpha");
  EXPECT_EQ(capabilities["indexed"], true);
  EXPECT_EQ(capabilities["commit"], out.commit_sha);
  EXPECT_TRUE(capabilities.contains("capabilities"));
}

TEST_F(DashboardViews, OverviewAndGraph) {
  const Json overview = fetch("/api/overview").json();
  const fs::path data = data_->path();
  // Whole directories are summed here, not the sizes of the single repositories, and a directory
  // that does not exist adds 0.
  const uint64_t disk = tree_bytes(data / "scip") + tree_bytes(data / ".zoekt") + tree_bytes(data / "lancedb");
  EXPECT_EQ(overview.dump(), Json::object({{"version", "0.1.0"},
                                           {"dataDir", data.string()},
                                           {"zoektBase", nullptr},
                                           {"zoektRunning", false},
                                           {"repos", 2},
                                           {"diskBytes", disk}})
                                 .dump());
  // An unknown parameter makes no difference to the answer.
  const Json graph = fetch("/api/graph?ignored=1").json();
  EXPECT_EQ(graph["edges"].size(), 5u);  // the dangling edge is passed on as stored
  EXPECT_EQ(graph["edges"].back().dump(), R"({"from":9001,"to":424242})");
  int ours = 0;
  // Counts only the packages inserted by the set-up, since the index runs may have added nodes of
  // their own.
  for (const Json& node : graph["nodes"]) ours += node["id"].get<int64_t>() >= 9001 ? 1 : 0;
  // The dangling edge does not bring a node for 424242 into being.
  EXPECT_EQ(ours, 3);
}

TEST_F(DashboardViews, LogTailNeverSkipsBytesOfAGrowingLog) {
  const fs::path log = log_path("alpha");
  fs::create_directories(log.parent_path());
  // The writer is in the middle of a two-byte character; then the log grows past the read limit,
  // cutting a three-byte character at the 64000-byte boundary.
  testing::write_file(log, std::string(63999, 'a') + "\xC3");
  std::string seen;
  int64_t offset = 0;
  // Acts as a polling reader: it asks from the current offset, collects the chunk and continues at
  // the offset the server names. If the server skipped or repeated bytes, the collected text would
  // differ from the file.
  const auto tail = [&](int64_t expect_size) {
    const Json answer = fetch("/api/repos/alpha/log?offset=" + std::to_string(offset)).json();
    EXPECT_EQ(answer["size"], expect_size);
    seen += answer["chunk"].get<std::string>();
    offset = answer["nextOffset"].get<int64_t>();
    return answer;
  };
  Json first = tail(64000);
  // The file has 64000 bytes, but the last one is only half a character and stays unread.
  EXPECT_EQ(first["chunk"].get<std::string>().size(), 63999u);
  EXPECT_EQ(offset, 63999);
  EXPECT_EQ(tail(64000)["chunk"], "");  // still incomplete: nothing to show, nothing skipped
  EXPECT_EQ(offset, 63999);

  // The first byte completes the character left open above. From offset 63999 the next read covers
  // C3, the 7 bytes up to the line end and 63991 times "b", which is 63999 bytes; byte 64000 is
  // the first of the three-byte character.
  const std::string more = "\xA9 done\n" + std::string(63991, 'b') + "\xE2\x82\xAC end\n";
  {
    // The inner scope closes the stream, so all bytes are in the file before its size is taken.
    std::ofstream append(log, std::ios::app | std::ios::binary);
    append << more;
  }
  const int64_t size = static_cast<int64_t>(fs::file_size(log));
  tail(size);
  EXPECT_EQ(offset, 63999 + 63999);  // the euro sign cut at the limit is held back whole
  // Reads the remaining 8 bytes: the three-byte character, " end" and the line end.
  tail(size);
  EXPECT_EQ(offset, size);
  // Joined together, the chunks are the file's text, with nothing lost, doubled or replaced at
  // either cut.
  EXPECT_EQ(seen, std::string(63999, 'a') + "\xC3" + more);
  EXPECT_EQ(tail(size)["chunk"], "");
  EXPECT_EQ(offset, size);

  // The body is compared only for refused requests; a successful one may return a large piece of
  // the log.
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A blank offset counts as not given, and one too large for 64 bits is clamped, so both are
  // answered. Text that is not a whole number is refused.
  const std::vector<Case> cases = {
      {"offset=-50", 200, ""},
      {"offset=", 200, ""},
      {"offset=99999999999999999999", 200, ""},
      {"offset=12abc", 400, R"({"error": "offset must be an integer"})"},
      {"offset=1.5", 400, R"({"error": "offset must be an integer"})"},
  };
  for (const Case& c : cases) {
    const Response r = fetch("/api/repos/alpha/log?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
  // A negative offset starts at the beginning. The first 64000 bytes again end inside the two-byte
  // character, so the read stops at 63999 even though the second byte is in the file by now.
  EXPECT_EQ(fetch("/api/repos/alpha/log?offset=-50").json()["nextOffset"], 63999);
  // An offset past the end is brought back to the file's size, so a reader with a stale offset can
  // go on from there.
  EXPECT_EQ(fetch("/api/repos/alpha/log?offset=99999999999999999999").json()["nextOffset"], size);
  // No log yet.
  EXPECT_EQ(fetch("/api/repos/beta/log").body, R"({"chunk": "", "nextOffset": 0, "size": 0, "runStart": 0, "runStartedAt": null, "runStderr": null})");
}

TEST_F(DashboardViews, SourceSlice) {
  const GitRepo& alpha = repo("alpha");
  TempDir outside("tavrin-dash-outside-");
  testing::write_file(outside / "secret.txt", "secret\n");
  // Created after indexing, so the snapshot does not know it either. The expected answer is still
  // 400 and not 404, which means the check for leaving the repository comes before the lookup in
  // the snapshot.
  alpha.symlink((outside / "secret.txt").string(), "escape.txt");
  // Opening a pipe that has no writer would block the request, so it has to be turned away before
  // it is opened.
  alpha.mkfifo("notes/pipe");
  // Regular files below the working tree that the published snapshot does not cover.
  alpha.write(".env", "TOKEN=secret\n");
  // It exists on disk but is in no commit, so it is answered like a missing file.
  alpha.write("notes/draft.txt", "not committed\n");

  // The body is compared in full for errors as well, because the message repeats the path as the
  // client gave it.
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Lines count from 1 and the end is included. Without an end it is the start plus 200, so 9
  // gives 209 and -300 gives -100. Both numbers are repeated as asked, even where the file is
  // shorter or the start lies below 1. Invalid bytes in a request decode to U+FFFD, so %FF and
  // %EF%BF%BD find the same file. The last case has two faults and shows that the path is checked
  // before the numbers.
  const std::vector<Case> cases = {
      {"p=notes/bad.txt", 200, R"({"path": "notes/bad.txt", "start": 1, "end": 201, "lines": ["ok", "bro\ufffdken", "last"]})"},
      {"p=notes/sub/inside.txt&start=3", 200, R"({"path": "notes/sub/inside.txt", "start": 3, "end": 203, "lines": ["last"]})"},
      {"p=notes/ten.txt&start=9", 200, R"({"path": "notes/ten.txt", "start": 9, "end": 209, "lines": ["9", "10"]})"},
      {"p=notes/ten.txt&start=0&end=2", 200, R"({"path": "notes/ten.txt", "start": 0, "end": 2, "lines": ["1", "2"]})"},
      {"p=notes/ten.txt&start=-300", 200, R"({"path": "notes/ten.txt", "start": -300, "end": -100, "lines": []})"},
      {"p=notes/ten.txt&start=10&end=5", 200, R"({"path": "notes/ten.txt", "start": 10, "end": 5, "lines": []})"},
      {"p=./notes//ten.txt&start=4&end=4", 200, R"({"path": "./notes//ten.txt", "start": 4, "end": 4, "lines": ["4"]})"},
      {"", 400, R"({"error": "invalid path ''"})"},
      {"p=/etc/passwd", 400, R"({"error": "invalid path '/etc/passwd'"})"},
      {"p=pkg/../README", 400, R"({"error": "invalid path 'pkg/../README'"})"},
      {"p=a%00b", 400, R"({"error": "invalid path 'a\\x00b'"})"},
      {"p=escape.txt", 400, R"({"error": "path escapes repo root: escape.txt"})"},
      {"p=.", 404, R"({"error": "no such file: ."})"},
      {"p=notes", 404, R"({"error": "no such file: notes"})"},
      {"p=notes/missing.txt", 404, R"({"error": "no such file: notes/missing.txt"})"},
      {"p=odd%EF%BF%BD/name%EF%BF%BD.txt", 200, R"({"path": "odd\ufffd/name\ufffd.txt", "start": 1, "end": 201, "lines": ["odd"]})"},
      {"p=odd%FF/name%FE.txt", 200, R"({"path": "odd\ufffd/name\ufffd.txt", "start": 1, "end": 201, "lines": ["odd"]})"},
      {"p=twin%EF%BF%BD.txt", 400,
       R"({"error": "'twin\ufffd.txt' matches 2 files whose names are not valid UTF-8 and read alike; rename one of them to tell them apart"})"},
      {"p=odd%EF%BF%BD/gone%EF%BF%BD.txt", 404, R"({"error": "no such file: odd\ufffd/gone\ufffd.txt"})"},
      {"p=notes/pipe", 404, R"({"error": "no such file: notes/pipe"})"},
      {"p=notes/ten.txt&start=x", 400, R"({"error": "start/end must be integers"})"},
      {"p=.env", 404, R"({"error": "no such file: .env"})"},
      {"p=notes/draft.txt", 404, R"({"error": "no such file: notes/draft.txt"})"},
      {"p=.git/config", 404, R"({"error": "no such file: .git/config"})"},
      {"p=.git/index", 404, R"({"error": "no such file: .git/index"})"},
      {"p=.git/HEAD", 404, R"({"error": "no such file: .git/HEAD"})"},
      {"p=node_modules/lib/index.js", 404, R"({"error": "no such file: node_modules/lib/index.js"})"},
      {"p=/abs&start=x", 400, R"({"error": "invalid path '/abs'"})"},
  };
  for (const Case& c : cases) {
    // The query is sent as written, with its percent escapes, so the server does all the decoding.
    const Response r = fetch("/api/repos/alpha/file?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST(DashboardNoRegistry, ViewsAnswerWithoutCreatingTheRegistry) {
  TempDir data("tavrin-dash-empty-");
  // The data directory is empty and nothing is indexed, so this test needs no index tools.
  DashboardProcess dashboard(data.path());
  Client client(dashboard.port());
  EXPECT_EQ(client.request(get("/api/repos")).body, R"({"repos": []})");
  EXPECT_EQ(client.request(get("/api/graph")).body, R"({"nodes": [], "edges": []})");
  EXPECT_EQ(client.request(get("/api/overview")).json()["repos"], 0);
  // Asking for a single repository is an error that names it, while the lists above are merely
  // empty.
  EXPECT_EQ(client.request(get("/api/repos/ghost/log")).body, R"({"error": "no such repo: ghost"})");
  // Checked after the requests, so a registry created by any of them would be found.
  EXPECT_FALSE(fs::exists(data / "registry.db"));
}

// A run killed after it marked its row "indexing" leaves the row so until the next run: the list and
// the detail show it as the command line and getIndexStatus do, interrupted, with the commit that is
// still served.
TEST(DashboardKilledRun, TheRowShowsTheRunInterruptedAndTheServedCommit) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TempDir data("tavrin-dash-killed-");
  GitRepo repo;
  repo.write("pkg/shapes.py", "class Shape:\n    pass\n");
  repo.add_all();
  repo.commit("sources");
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "gamma", data.path());
  // What the start of a run writes, and a kill then leaves: no commit, the lock free, no launch record.
  sqlite::Connection::open(data / "registry.db")
      ->exec("UPDATE repos SET status = 'indexing', commit_sha = NULL WHERE slug = 'gamma'");
  // Started after the row was changed, so it never saw the finished state.
  DashboardProcess dashboard(data.path());
  Client client(dashboard.port());
  const Json list = client.request(get("/api/repos")).json();
  ASSERT_EQ(list["repos"].size(), 1u) << list;
  const Json detail = client.request(get("/api/repos/gamma")).json();
  // The list's row and the detail go through the same checks, so the two views cannot disagree.
  for (const Json& row : {list["repos"][0], detail}) {
    EXPECT_EQ(row["status"], "interrupted") << row;
    EXPECT_EQ(row["recovery"], "tavrin reindex gamma") << row;
    // The row's own commit was cleared above, so this value can come only from the published
    // snapshot.
    EXPECT_EQ(row["freshness"]["commit"], published.outcome.commit_sha) << row;
  }
  // The embedded status report must name the same state as the row around it.
  EXPECT_EQ(detail["capabilities"]["status"], "interrupted") << detail;
}

// A repository no SCIP indexer covers is registered with the language "unknown"; the dashboard names
// it by the languages its declarations were read in, as `tavrin list` does.
TEST(DashboardSyntaxOnly, TheRowNamesTheLanguagesItsDeclarationsWereReadIn) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TempDir data("tavrin-dash-go-");
  GitRepo repo;
  repo.write("go.mod", "module example.com/shapes\n\ngo 1.21\n");
  repo.write("shapes.go", "package shapes\n\nfunc Area(w, h int) int { return w * h }\n");
  repo.add_all();
  repo.commit("sources");
  testing::index_into(repo.path(), "shapes", data.path());
  // Confirms the starting point: the stored language is the unknown one, so the name expected
  // below cannot simply be copied from the row.
  ASSERT_EQ(registry::Registry(data / "registry.db").get("shapes")->language, registry::UNKNOWN_LANGUAGE);
  DashboardProcess dashboard(data.path());
  Client client(dashboard.port());
  EXPECT_EQ(client.request(get("/api/repos")).json()["repos"][0]["language"], "go (syntax only)");
  EXPECT_EQ(client.request(get("/api/repos/shapes")).json()["language"], "go (syntax only)");
}

TEST(DashboardDamagedRegistry, ViewsNameTheFileAndWhatToDo) {
  TempDir data("tavrin-dash-damaged-");
  // Two pages' worth of one repeated byte lack the SQLite header, so the file is rejected as "not
  // a database" instead of being read as an empty one.
  testing::write_file(data / "registry.db", std::string(8192, '\x5a'));
  DashboardProcess dashboard(data.path());
  Client client(dashboard.port());
  const std::string message = "the registry " + (data / "registry.db").string() +
                              " is damaged (file is not a database) \u2014 move it aside; the next tavrin command "
                              "rebuilds it from the published snapshots";
  // No repository alpha exists here, yet the damage is reported and not an unknown slug. The three
  // requests share one connection, so an error answer must leave it usable.
  for (const char* target : {"/api/repos", "/api/overview", "/api/repos/alpha"}) {
    const Response r = client.request(get(target));
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.json()["error"], message) << target << ": " << r.body;
  }
}

}  // namespace
}  // namespace tavrin::dashtest
