// getIndexStatus through the official MCP client over data directories made by real index runs:
// an indexed repository, a stale working tree, a degraded run, a failed run over an older live
// snapshot, an unknown repository and a run that is starting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/search_support.h"
#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"
#include "tavrin/search/search.h"

namespace tavrin::servertest {
namespace {

using ::testing::HasSubstr;
using Keys = std::vector<std::string>;

// Commits three files, two of them Python. The tests count on these numbers: the syntax counts
// expect two parsed files, so a file added here may change them.
void write_sources(testing::GitRepo& repo) {
  repo.write("pkg/__init__.py", "");
  repo.write("pkg/shapes.py", "class Shape:\n    def area(self):\n        return 0\n\n\ndef unit():\n    return Shape()\n");
  repo.write("README.md", "# shapes\n");
  repo.add_all();
  repo.commit("sources");
}

// Runs the slow index runs once and shares their results, so what one test changes stays for those
// after it. The tests rely on their order: the listing of registered repositories must come before
// the coverage test adds the row unsharded, and the commit made by the stale test remains in the
// repository of demo.
class IndexStatus : public ::testing::Test {
 protected:
  // Fills one data directory with four cases: demo is indexed, lesser degraded, flaky failed over
  // an older snapshot, and pending merely launched. Each test then asks about one or more of these
  // slugs.
  static void SetUpTestSuite() {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    data_ = new testing::TempDir("tavrin-status-data-");
    indexed_repo_ = new testing::GitRepo();
    write_sources(*indexed_repo_);
    indexed_ = new testing::PublishedSnapshot(testing::index_into(indexed_repo_->path(), "demo", data_->path()));

    degraded_repo_ = new testing::GitRepo();
    write_sources(*degraded_repo_);
    // SCIP is asked for while its tools are withheld, which makes the run publish a snapshot with
    // the status degraded instead of failing.
    degraded_ = new testing::PublishedSnapshot(
        testing::index_into(degraded_repo_->path(), "lesser", data_->path(), {.scip = true, .scip_tools = false}));

    // A run that publishes, then a later run of a new commit that fails before publication.
    failed_repo_ = new testing::GitRepo();
    write_sources(*failed_repo_);
    // Kept from the first run, before the second commit, so that older_ holds the commit which
    // must still be served after the failure.
    older_ = new testing::PublishedSnapshot(testing::index_into(failed_repo_->path(), "flaky", data_->path()));
    failed_repo_->write("pkg/more.py", "def more():\n    return 1\n");
    failed_repo_->add_all();
    failed_repo_->commit("more");
    try {
      // Without the zoekt tools the run must throw. The exception is expected and dropped here;
      // what matters is the failure the run leaves in the data directory, which the test of flaky
      // reads back.
      testing::index_into(failed_repo_->path(), "flaky", data_->path(), {.zoekt_tools = false});
      // Reached only if the run did not throw. It marks the suite as failed but does not end the
      // set-up.
      ADD_FAILURE() << "the run without zoekt-git-index succeeded";
    } catch (const std::exception&) {
    }

    // Writes just the record of a launch. With no run behind it, pending has neither a registry
    // row nor a snapshot.
    jobs::write_launch_record("pending", config::index_log("pending", data_->path()), {.root = data_->path()});
  }
  // Deleting a null pointer does nothing, so this also works when the set-up ended before it had
  // created everything.
  static void TearDownTestSuite() {
    delete indexed_;
    delete degraded_;
    delete older_;
    delete indexed_repo_;
    delete degraded_repo_;
    delete failed_repo_;
    delete data_;
  }
  void SetUp() override { require_client(); }

  // Starts a session of its own for a single call, so each answer is read from disk afresh and env
  // applies to that call alone. Nothing the server keeps in memory passes from one status call to
  // the next.
  static Json status(const Json& args, const std::map<std::string, std::string>& env = {}) {
    const Json out = run_session(data_->path(), Json::array({call_step("getIndexStatus", args)}), env);
    return answer_of(out.at("results").at(0));
  }

  // Static because SetUpTestSuite runs without a fixture object, and plain pointers because the
  // objects can be made only once the tools are known to be there.
  static testing::TempDir* data_;
  static testing::GitRepo* indexed_repo_;
  static testing::GitRepo* degraded_repo_;
  static testing::GitRepo* failed_repo_;
  static testing::PublishedSnapshot* indexed_;
  static testing::PublishedSnapshot* degraded_;
  static testing::PublishedSnapshot* older_;
};
testing::TempDir* IndexStatus::data_ = nullptr;
testing::GitRepo* IndexStatus::indexed_repo_ = nullptr;
testing::GitRepo* IndexStatus::degraded_repo_ = nullptr;
testing::GitRepo* IndexStatus::failed_repo_ = nullptr;
testing::PublishedSnapshot* IndexStatus::indexed_ = nullptr;
testing::PublishedSnapshot* IndexStatus::degraded_ = nullptr;
testing::PublishedSnapshot* IndexStatus::older_ = nullptr;

// The order counts: it is compared with the keys of the tools object as they were written.
const Keys TOOL_KEYS = {"documentSymbols", "goToDefinition", "findReferences", "callHierarchy", "typeHierarchy"};

TEST_F(IndexStatus, AnIndexedRepository) {
  // No program exists at this path, so the ctagsInstalled value of true below shows that the
  // command is not looked up.
  const Json a = status({{"repo", "demo"}}, {{"CTAGS_COMMAND", "/no/such/ctags"}});
  // There is no indexing member, since no run is recorded as under way. Both coverage members
  // appear because a null coverage comes with its reason.
  EXPECT_EQ(keys_of(a), (Keys{"repo", "indexed", "status", "commit", "generated_at", "stale", "freshness", "checked_at",
                              "generation", "searchCoverage", "searchCoverageReason", "last_index_run", "capabilities"}));
  EXPECT_EQ(a.at("repo"), "demo");
  EXPECT_EQ(a.at("indexed"), true);
  EXPECT_EQ(a.at("status"), indexed_->outcome.status);
  EXPECT_EQ(a.at("commit"), indexed_->outcome.commit_sha);
  EXPECT_EQ(a.at("generation"), indexed_->outcome.generation);
  EXPECT_EQ(a.at("freshness"), "fresh");
  EXPECT_EQ(a.at("stale"), false);
  // The run recorded its tracked-file count; no zoekt web server runs, and none is started.
  EXPECT_EQ(a.at("searchCoverage"), nullptr);
  EXPECT_EQ(a.at("searchCoverageReason"), "zoekt-webserver not running");

  EXPECT_EQ(keys_of(a.at("last_index_run")), (Keys{"outcome", "origin", "reason", "recovery"}));
  EXPECT_EQ(a.at("last_index_run").at("outcome"), indexed_->outcome.status);
  // An origin names where a failure came from, so it stays null after a run that succeeded.
  EXPECT_EQ(a.at("last_index_run").at("origin"), nullptr);

  const Json& caps = a.at("capabilities");
  EXPECT_EQ(keys_of(caps), (Keys{"navigation", "search", "semantic", "tools", "syntax"}));
  EXPECT_EQ(caps.at("navigation"), json::parse(R"({"available": true, "reason": null, "recovery": null})"));
  // The run built zoekt shards; CTAGS_COMMAND is taken on trust.
  EXPECT_EQ(caps.at("search"), json::parse(R"({"available": true, "reason": null, "ctagsInstalled": true})"));
  EXPECT_EQ(caps.at("semantic"),
            json::parse(R"j({"available": false, "reason": "semantic index not built for this repo (semantic search )j"
                        R"j(requires the embedding model \u2014 run `tavrin index <path> --semantic` in a terminal and accept )j"
                        R"j(the semantic offer, or set TAVRIN_EMBEDDING_MODEL to a local model directory)"})j"));
  EXPECT_EQ(keys_of(caps.at("tools")), TOOL_KEYS);
  EXPECT_EQ(caps.at("tools").at("documentSymbols"),
            json::parse(R"({"available": true, "providers": ["tree-sitter"], "reason": null, "recovery": null})"));
  EXPECT_EQ(caps.at("tools").at("goToDefinition").at("providers"), Json::array({"tree-sitter"}));
  // This repository was indexed without SCIP, so tools that need its data are unavailable, each
  // with its own reason, while definitions and document symbols fall back on tree-sitter.
  EXPECT_EQ(caps.at("tools").at("findReferences"),
            json::parse(R"({"available": false, "providers": [], "reason": "no SCIP occurrence data in this snapshot",
                            "recovery": "tavrin reindex demo --scip"})"));
  EXPECT_EQ(caps.at("tools").at("callHierarchy").at("reason"), "no SCIP call-edge data in this snapshot");
  EXPECT_EQ(caps.at("tools").at("typeHierarchy").at("reason"), "no SCIP relationship data in this snapshot");
  // The expected numbers come from the index run itself, so the answer is checked against what was
  // recorded. value() throws if the run recorded no counts.
  const snapshot_builder::CoverageCounts counts = indexed_->facts.syntax_counts.value();
  EXPECT_EQ(caps.at("syntax"), (Json{{"available", true},
                                     {"parsed", counts.parsed},
                                     {"partial", counts.partial},
                                     {"failed", counts.failed},
                                     {"skipped", counts.skipped},
                                     {"unsupported", counts.unsupported},
                                     {"extractionIdentity", "3"}}));
  // The comparison above would also hold if both sides were zero; a fixed number rules that out.
  EXPECT_EQ(counts.parsed, 2);
}

TEST_F(IndexStatus, AWorkingTreeAheadOfTheIndexIsStale) {
  testing::GitRepo& repo = *indexed_repo_;
  // Asking before the commit shows that the commit causes the change, and not the mere presence of
  // repo_path.
  const Json fresh = status({{"repo", "demo"}, {"repo_path", repo.path().string()}});
  EXPECT_EQ(fresh.at("freshness"), "fresh");
  // Moves HEAD past the indexed commit without another index run. The answer must call the index
  // stale and still report the commit that is indexed, not the new HEAD.
  repo.write("pkg/later.py", "X = 1\n");
  repo.add_all();
  repo.commit("later");
  const Json a = status({{"repo", "demo"}, {"repo_path", repo.path().string()}});
  EXPECT_EQ(a.at("stale"), true);
  EXPECT_EQ(a.at("freshness"), "stale");
  EXPECT_EQ(a.at("commit"), indexed_->outcome.commit_sha);
  // A reason can stand beside available true: it then qualifies the answer, and recovery stays
  // null.
  EXPECT_EQ(a.at("capabilities").at("navigation"),
            (Json{{"available", true}, {"reason", "stale — indexed at " + indexed_->outcome.commit_sha}, {"recovery", nullptr}}));
  // Staleness never makes a tool unavailable.
  EXPECT_EQ(a.at("capabilities").at("tools").at("documentSymbols").at("available"), true);
}

// Another repository's working tree (or a path in none) says nothing of this index: its HEAD is not
// compared, and the answer says why the freshness is unknown. A directory inside the repository's
// own working tree is compared as the working tree is.
TEST_F(IndexStatus, ARepoPathThatIsNotThisRepositorysWorkingTreeIsUnknownWithTheReason) {
  const std::string own = indexed_repo_->path().string();
  const std::string other = degraded_repo_->path().string();
  const std::string outside = (data_->path() / "no-such-tree").string();
  // The three calls share one session, and the results come back in the order of the steps:
  // another repository, a path that does not exist, and a subdirectory of the right one.
  const Json out = run_session(data_->path(), Json::array({call_step("getIndexStatus", {{"repo", "demo"}, {"repo_path", other}}),
                                                           call_step("getIndexStatus", {{"repo", "demo"}, {"repo_path", outside}}),
                                                           call_step("getIndexStatus", {{"repo", "demo"}, {"repo_path", own + "/pkg"}})}));
  for (int i : {0, 1}) {
    const Json a = answer_of(out.at("results").at(i));
    const std::string given = i == 0 ? other : outside;
    EXPECT_EQ(a.at("freshness"), "unknown") << a;
    // Unknown freshness goes with stale false: stale is set only when a comparison has shown it.
    EXPECT_EQ(a.at("stale"), false) << a;
    EXPECT_EQ(a.at("commit"), indexed_->outcome.commit_sha);
    EXPECT_EQ(a.at("freshnessReason"), given + " is not the working tree of 'demo' (" + own +
                                           "); its HEAD says nothing of this index") << a;
  }
  const Json inside = answer_of(out.at("results").at(2));
  // Fresh and stale are both accepted, since the result depends on whether the stale test has
  // already committed to this repository. The point is only that a comparison was made.
  EXPECT_NE(inside.at("freshness"), "unknown") << inside;
  EXPECT_FALSE(inside.contains("freshnessReason")) << inside;
}

TEST_F(IndexStatus, ADegradedRun) {
  // Checks the set-up first: if the run had found the SCIP tools after all, the rest would test
  // nothing.
  ASSERT_EQ(degraded_->outcome.status, "degraded");
  const Json a = status({{"repo", "lesser"}});
  EXPECT_EQ(a.at("indexed"), true);
  EXPECT_EQ(a.at("status"), "degraded");
  EXPECT_EQ(a.at("last_index_run").at("outcome"), "degraded");
  EXPECT_TRUE(a.at("last_index_run").at("reason").is_string());
  EXPECT_EQ(a.at("capabilities").at("navigation").at("available"), true);
  // Of the two possible sources only tree-sitter is listed, because the run had no SCIP tools to
  // produce the other.
  EXPECT_EQ(a.at("capabilities").at("tools").at("goToDefinition").at("providers"), Json::array({"tree-sitter"}));
}

TEST_F(IndexStatus, AFailedRunOverAnOlderLiveSnapshot) {
  const Json a = status({{"repo", "flaky"}});
  // indexed speaks of the published snapshot and status of the last run, so true and failed can
  // stand together.
  EXPECT_EQ(a.at("indexed"), true);
  EXPECT_EQ(a.at("status"), "failed");
  // The second commit never got published, so the answer must name the first.
  EXPECT_EQ(a.at("commit"), older_->outcome.commit_sha);
  const Json& run = a.at("last_index_run");
  EXPECT_EQ(run.at("outcome"), "failed");
  EXPECT_EQ(run.at("origin"), "failed_hard");
  // Only the tool's name is checked, which ties the recorded reason to the tool that was withheld.
  EXPECT_THAT(run.at("reason").get<std::string>(), HasSubstr("zoekt-git-index"));
  EXPECT_THAT(run.at("recovery").get<std::string>(), HasSubstr("tavrin"));
  EXPECT_EQ(a.at("capabilities").at("navigation"),
            (Json{{"available", true},
                  {"reason", "the last index run failed — the snapshot of " + older_->outcome.commit_sha + " is served"},
                  {"recovery", nullptr}}));
  EXPECT_EQ(a.at("capabilities").at("tools").at("documentSymbols").at("available"), true);
}

TEST_F(IndexStatus, AnUnknownRepositoryIsAnErrorListingTheRegisteredOnes) {
  const Json a = status({{"repo", "ghost"}, {"repo_path", nullptr}});
  EXPECT_EQ(keys_of(a), (Keys{"error", "registeredRepos", "recoveryTool", "recoveryToolArgs"}));
  // The names are sorted: the set-up indexed demo, lesser and flaky in that order, yet flaky comes
  // before lesser. The launched pending is not listed, because it has no registry row.
  EXPECT_EQ(a.at("error"), "no repository named 'ghost' is registered — registered repositories: demo, flaky, lesser");
  EXPECT_EQ(a.at("registeredRepos"), Json::array({"demo", "flaky", "lesser"}));
}

// A first run that indexRepo has just started: no row and nothing published yet.
TEST_F(IndexStatus, ARepositoryWithNeitherARowNorAnIndex) {
  // With a PATH that leads nowhere no ctags can be found, whatever the machine has installed, so
  // ctagsInstalled must be false below.
  const Json a = status({{"repo", "pending"}, {"repo_path", nullptr}}, {{"CTAGS_COMMAND", ""}, {"PATH", "/nonexistent"}});
  // The launch record adds the indexing member, between the coverage reason and last_index_run.
  // The other members keep their places although there is nothing to report.
  EXPECT_EQ(keys_of(a), (Keys{"repo", "indexed", "status", "commit", "generated_at", "stale", "freshness", "checked_at",
                              "generation", "searchCoverage", "searchCoverageReason", "indexing", "last_index_run",
                              "capabilities"}));
  EXPECT_EQ(a.at("indexed"), false);
  EXPECT_EQ(a.at("status"), nullptr);
  EXPECT_EQ(a.at("commit"), nullptr);
  EXPECT_EQ(a.at("generated_at"), nullptr);
  EXPECT_EQ(a.at("generation"), nullptr);
  EXPECT_EQ(a.at("stale"), false);
  EXPECT_EQ(a.at("freshness"), "unknown");
  // This reason comes from the missing count, not from the web server: without a number of files
  // to expect, coverage cannot be worked out at all.
  EXPECT_EQ(a.at("searchCoverageReason"),
            "no tracked-file count recorded — reindex this repo to enable the coverage check");
  // The object keeps its four members and sets them to null, so a client can read them without
  // checking that they are there.
  EXPECT_EQ(a.at("last_index_run"), json::parse(R"({"outcome": null, "origin": null, "reason": null, "recovery": null})"));
  const Json& caps = a.at("capabilities");
  EXPECT_EQ(caps.at("navigation"), json::parse(R"({"available": false, "reason": "no published index", "recovery": null})"));
  EXPECT_EQ(caps.at("search"),
            json::parse(R"({"available": false, "reason": "no zoekt shards on disk", "ctagsInstalled": false})"));
  // With nothing published the five tools share one reason, in place of the separate SCIP reasons
  // an index without SCIP gives.
  for (const std::string& tool : TOOL_KEYS) {
    EXPECT_EQ(caps.at("tools").at(tool),
              json::parse(R"({"available": false, "providers": [], "reason": "no published index", "recovery": null})"));
  }
  EXPECT_EQ(caps.at("syntax"), json::parse(R"({"available": false, "parsed": 0, "partial": 0, "failed": 0, "skipped": 0,
                                               "unsupported": 0, "extractionIdentity": null})"));
}

TEST_F(IndexStatus, SearchCoverageFromARunningZoektWebServer) {
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  // A port chosen at run time keeps this server apart from others on the machine. The same number
  // must reach the session through TAVRIN_ZOEKT_PORT, or the status call would look elsewhere.
  const int port = testing::free_port();
  search::ZoektLifecycle zoekt(config::zoekt_dir(data_->path()), data_->path(),
                               {.port = port, .binary = {webserver.string()}});
  zoekt.ensure_running();
  {
    // A row with a tracked-file count whose repository zoekt does not hold.
    registry::Registry reg(config::registry_path(data_->path()));
    reg.upsert("unsharded", "/nowhere/unsharded", "python", "c0", "indexed");
    // Without a count the answer would stop at the missing number, as it does for pending, and
    // never ask zoekt about the repository.
    reg.mark_tracked_files("unsharded", 5);
  }
  const std::map<std::string, std::string> env = {{"TAVRIN_ZOEKT_PORT", std::to_string(port)}};
  const Json a = status({{"repo", "demo"}}, env);
  const Json none = status({{"repo", "unsharded"}}, env);
  // Stopped once both answers are in hand and before the checks, as the last status call below
  // needs a port where nothing answers.
  zoekt.stop();

  EXPECT_FALSE(a.contains("searchCoverageReason"));
  const Json& coverage = a.at("searchCoverage");
  EXPECT_EQ(keys_of(coverage), (Keys{"expected", "indexed", "complete"}));
  EXPECT_EQ(coverage.at("expected"), indexed_->outcome.tracked_files);
  // Complete means at least as many files indexed as expected: with 3 expected, 3 or 4 indexed
  // would be complete and 2 would not.
  EXPECT_EQ(coverage.at("complete"), coverage.at("indexed").get<int64_t>() >= indexed_->outcome.tracked_files);
  EXPECT_EQ(none.at("searchCoverage"), nullptr);
  EXPECT_EQ(none.at("searchCoverageReason"), "zoekt has no index for unsharded");
  // The status call itself started nothing: with the server stopped, coverage is unavailable again.
  EXPECT_EQ(status({{"repo", "demo"}}, env).at("searchCoverageReason"), "zoekt-webserver not running");
}

// Files zoekt leaves out of its shards: a text file of many distinct trigrams (a lock file) is
// searchable all the same, and one over zoekt's size limit counts as not indexed, named with
// zoekt's reason, so that the coverage is not called complete.
TEST(SearchCoverage, AFileZoektLeftOutIsNamedAndALockFileIsSearchable) {
  // Uses no shared fixture, because the file counts below must be exact and the repository needs
  // files of its own.
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  testing::TempDir data("tavrin-coverage-");
  testing::GitRepo repo;
  repo.write("main.py", "print('hi')\n");
  // 2,000 lines of 40 pseudo-random letters and digits: some 78,000 distinct trigrams, where
  // zoekt's own limit is 20,000.
  std::string lock = "lockfile_needle: resolved\n";
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A fixed start makes the file the same in each run, so the number of trigrams does not vary.
  uint32_t state = 12345;
  for (int line = 0; line < 2000; ++line) {
    for (int i = 0; i < 40; ++i) {
      // The unsigned arithmetic wraps at 32 bits, which is well defined. The next line drops the
      // low 16 bits, because in a generator of this kind the low bits repeat after short periods.
      state = state * 1103515245u + 12345u;
      lock += alphabet[(state >> 16) % alphabet.size()];
    }
    lock += '\n';
  }
  repo.write("pnpm-lock.yaml", lock);
  // The loop stops at the first length above 2 MiB: 56,680 lines of 37 bytes make 2,097,160 bytes,
  // 8 more than 2,097,152. One line repeated has few distinct trigrams, so size is the only ground
  // for leaving the file out.
  std::string huge;
  while (huge.size() <= 2 * 1024 * 1024) huge += "a line of a file too large for zoekt\n";
  repo.write("data/huge.txt", huge);
  repo.add_all();
  repo.commit("sources");
  testing::index_into(repo.path(), "vue", data.path());

  // The environment passed to the session sets PATH, so the present value is carried over, with
  // the test tools placed in front so that they are found first.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (auto tools = testing::tools_bin_dir()) path = tools->string() + ":" + path;
  // The search must come before the status call. No web server listens on the free port and a
  // status call starts none, so it is the search that gets one running for the coverage to be read
  // from.
  const Json out = run_session(data.path(),
                               Json::array({call_step("searchCode", Json{{"query", "lockfile_needle"}, {"repo", "vue"}}),
                                            call_step("getIndexStatus", Json{{"repo", "vue"}})}),
                               {{"PATH", path}, {"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}});
  const Json found = answer_of(out.at("results").at(0));
  // An error answer has no hits; the default turns that into a size of 0, so the check fails with
  // the answer printed, and the indexing below is not reached.
  ASSERT_EQ(found.value("hits", Json::array()).size(), 1u) << found.dump();
  EXPECT_EQ(found.at("hits").at(0).at("path"), "pnpm-lock.yaml");
  const Json status = answer_of(out.at("results").at(1));
  // Expected counts all three committed files, main.py, pnpm-lock.yaml and data/huge.txt, and only
  // the last is missing. Had the lock file been left out as well, indexed would be 1.
  EXPECT_EQ(status.at("searchCoverage"),
            json::parse(R"({"expected": 3, "indexed": 2, "complete": false,
                            "notIndexed": [{"path": "data/huge.txt", "reason": "exceeds the maximum size limit"}]})"))
      << status.dump();
}

TEST_F(IndexStatus, ARunThatIsStarting) {
  // Uses the same launch record as the earlier test of pending, now with the ordinary environment,
  // and looks at what indexing contains.
  const Json a = status({{"repo", "pending"}});
  EXPECT_EQ(keys_of(a), (Keys{"repo", "indexed", "status", "commit", "generated_at", "stale", "freshness", "checked_at",
                              "generation", "searchCoverage", "searchCoverageReason", "indexing", "last_index_run",
                              "capabilities"}));
  // The log path is given already at this stage, so a caller can follow a run that has written
  // neither a row nor a snapshot.
  EXPECT_EQ(a.at("indexing"),
            (Json{{"state", "starting"}, {"log", config::index_log("pending", data_->path()).string()}}));
}

}  // namespace
}  // namespace tavrin::servertest
