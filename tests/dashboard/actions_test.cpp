// The index, reindex and forget actions through a real dashboard process: real index runs started
// through the server's spawn, the build lock held by the test, and the command line's forget.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conductor/killed_run.h"
#include "dashboard/live_dashboard.h"
#include "search/search_support.h"
#include "support/indexed_repo.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/dashboard/actions.h"
#include "tavrin/jobs.h"

namespace tavrin::dashtest {
namespace {

using Keys = std::vector<std::string>;

const Keys STARTED_KEYS = {"repo", "path", "status", "state", "pid", "log"};
const Keys RESTARTED_KEYS = {"repo", "path", "status", "state", "pid", "log", "reindex"};

void commit_sources(testing::GitRepo& repo, const std::string& marker) {
  repo.write("pkg/mod.py", "def " + marker + "():\n    return 1\n");
  repo.add_all();
  repo.commit("sources");
}

// The repository row of `slug` in /api/repos, or null.
Json row_of(const LiveDashboard& dashboard, const std::string& slug) {
  const Answer list = dashboard.get("/api/repos");
  for (const Json& row : list.body.value("repos", Json::array())) {
    if (row.value("slug", "") == slug) return row;
  }
  return nullptr;
}

// Waits until the run of `slug` has ended (no run block, a final status).
bool wait_run_ended(const LiveDashboard& dashboard, const std::string& slug) {
  return testing::eventually(
      [&] {
        const Json row = row_of(dashboard, slug);
        return row.is_object() && row["indexing"].is_null() && row["status"] != "indexing";
      },
      std::chrono::minutes(3));
}

class Actions : public ::testing::Test {
 protected:
  void SetUp() override { TAVRIN_REQUIRE_INDEX_TOOLS(); }
  testing::TempDir data_{"tavrin-dash-actions-"};
  testing::TempDir work_{"tavrin-dash-work-"};
  process::Environment env_{{"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}};
};

TEST_F(Actions, IndexBodiesWithoutATextPathAreRefusedAndUnknownSlugsAre404) {
  LiveDashboard dashboard(data_.path(), env_);
  ASSERT_TRUE(dashboard.started());
  for (const Json& body : {Json::object(), Json{{"path", ""}}, Json{{"path", 42}}, Json{{"path", nullptr}},
                           Json{{"path", Json::array({"/tmp"})}}}) {
    const Answer a = dashboard.post("/api/repos/index", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.raw, R"({"error": "body must include a string 'path'"})") << body;
  }
  // A path the client got wrong is the client's to fix: 400 with what is wrong, and nothing starts.
  const Answer relative = dashboard.post("/api/repos/index", {{"path", "some/checkout"}});
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.raw, R"({"error": "path must be absolute: 'some/checkout'"})");
  fs::create_directories(work_ / "plain");
  const Answer plain = dashboard.post("/api/repos/index", {{"path", (work_ / "plain").string()}});
  EXPECT_EQ(plain.status, 400) << plain.raw;
  EXPECT_TRUE(plain.body.value("error", "").starts_with((work_ / "plain").string() + " is not a git repository"))
      << plain.raw;
  const Answer reindex = dashboard.post("/api/repos/ghost/reindex", Json::object());
  EXPECT_EQ(reindex.status, 404);
  EXPECT_EQ(reindex.body, (Json{{"error", "no such repo: ghost"}}));
  // The look-up comes before the confirmation check.
  const Answer forget = dashboard.post("/api/repos/ghost/forget", Json::object());
  EXPECT_EQ(forget.status, 404);
  EXPECT_EQ(forget.body, (Json{{"error", "no such repo: ghost"}}));
  EXPECT_FALSE(fs::exists(data_ / "registry.db")) << "look-ups never create the registry";
}

TEST_F(Actions, IndexStartsARunAndAReindexOfTheRegisteredRepositorySaysSo) {
  testing::GitRepo repo(work_ / "fresh-repo");
  commit_sources(repo, "first_marker");
  LiveDashboard dashboard(data_.path(), env_);
  ASSERT_TRUE(dashboard.started());

  // A new repository: 202 without `reindex`; the slug comes from the directory name.
  const Answer started = dashboard.post("/api/repos/index", {{"path", repo.path().string()}, {"scip", nullptr}});
  ASSERT_EQ(started.status, 202) << started.raw << dashboard.stderr_text();
  EXPECT_EQ(keys_of(started.body), STARTED_KEYS);
  EXPECT_EQ(started.body["status"], "indexing");
  EXPECT_EQ(started.body["state"], "starting");
  EXPECT_TRUE(started.body["pid"].is_number_integer());
  const std::string repo_slug = started.body["repo"];
  EXPECT_EQ(repo_slug, "fresh-repo");

  // While that run is in flight a second request starts nothing.
  const Answer again = dashboard.post("/api/repos/index", {{"path", repo.path().string()}});
  if (again.status != 202) {
    EXPECT_EQ(again.status, 409) << again.raw;
    EXPECT_EQ(keys_of(again.body), STARTED_KEYS);
    EXPECT_TRUE(again.body["state"] == "starting" || again.body["state"] == "running") << again.raw;
  }
  ASSERT_TRUE(wait_run_ended(dashboard, repo_slug));
  EXPECT_EQ(row_of(dashboard, repo_slug)["status"], "indexed");

  // A registered repository: `reindex` true, and the registered path wins over the body's.
  const Answer re = dashboard.post("/api/repos/" + repo_slug + "/reindex",
                                   {{"path", "/somewhere/else"}, {"semantic", 0}, {"scip", false}});
  ASSERT_EQ(re.status, 202) << re.raw;
  EXPECT_EQ(keys_of(re.body), RESTARTED_KEYS);
  EXPECT_EQ(re.body["reindex"], true);
  EXPECT_EQ(re.body["path"], started.body["path"]);
  ASSERT_TRUE(wait_run_ended(dashboard, repo_slug));
  EXPECT_EQ(row_of(dashboard, repo_slug)["status"], "indexed");
}

// `kill -9` of a run that the dashboard started: the dashboard reaps it at once (a zombie would
// hold its pid, and its copy of the sources, for as long as the dashboard runs), and the next run
// removes the killed run's copy of the sources.
TEST_F(Actions, AKilledRunIsReapedAndTheNextRunRemovesItsCopyOfTheSources) {
  const auto real_indexer = testing::find_tool("zoekt-git-index");
  ASSERT_TRUE(real_indexer.has_value());
  testing::GitRepo repo(work_ / "killed");
  commit_sources(repo, "killed_marker");
  const fs::path tmp = work_ / "tmp";
  const fs::path shelf = work_ / "shelf";
  const fs::path mark = work_ / "indexer.pid";
  const fs::path gate = work_ / "gate";
  const fs::path pass = work_ / "pass";
  fs::create_directories(tmp);
  fs::create_directories(shelf);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The shard indexer waits at its start, so that the kill lands in the middle of the run, until
  // the test lets later runs pass.
  clitest::write_held_shard_indexer(shelf, *real_indexer, mark, gate,
                                    "[ -e '" + pass.string() + "' ] && exec '" + real_indexer->string() + "' \"$@\"\n");
  process::Environment env = env_;
  env["TMPDIR"] = tmp.string();
  const auto tools = testing::tools_bin_dir();
  env["PATH"] = shelf.string() + ":" + (tools ? tools->string() + ":" : "") + std::getenv("PATH");
  LiveDashboard dashboard(data_.path(), env);
  ASSERT_TRUE(dashboard.started());

  const Answer started = dashboard.post("/api/repos/index", {{"path", repo.path().string()}, {"scip", false}});
  ASSERT_EQ(started.status, 202) << started.raw;
  const pid_t run = started.body["pid"].get<pid_t>();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(mark); }, std::chrono::minutes(1)));
  const auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(conductor::SCRATCH_PREFIX)) names.push_back(name);
    }
    return names;
  };
  ASSERT_EQ(copies().size(), 1u);
  ::kill(run, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(run)); }))
      << "the killed run is left a zombie of the dashboard";

  testing::write_file(pass, "");
  const Answer next = dashboard.post("/api/repos/killed/reindex", Json::object());
  ASSERT_EQ(next.status, 202) << next.raw;
  ASSERT_TRUE(wait_run_ended(dashboard, "killed"));
  EXPECT_EQ(row_of(dashboard, "killed")["status"], "indexed");
  EXPECT_EQ(copies(), std::vector<std::string>{});
}

TEST_F(Actions, ARunThatFailsBeforeRegisteringItsRepositoryShowsItsLogAndState) {
  testing::GitRepo empty(work_ / "no-commits");
  LiveDashboard dashboard(data_.path(), env_);
  ASSERT_TRUE(dashboard.started());
  const Answer started = dashboard.post("/api/repos/index", {{"path", empty.path().string()}});
  ASSERT_EQ(started.status, 202) << started.raw;
  ASSERT_EQ(started.body["repo"], "no-commits");

  // The repository is never registered, but its log and the run's end can be read.
  Answer log;
  ASSERT_TRUE(testing::eventually(
      [&] {
        log = dashboard.get("/api/repos/no-commits/log");
        return log.status == 200 && log.body["indexing"]["state"] == "failed-at-startup";
      },
      std::chrono::minutes(2)))
      << log.raw;
  EXPECT_EQ(keys_of(log.body), (Keys{"chunk", "nextOffset", "size", "runStart", "runStartedAt", "runStderr", "indexing"}));
  EXPECT_NE(log.body["chunk"].get<std::string>().find("has no commits yet"), std::string::npos) << log.raw;
  EXPECT_EQ(log.body["indexing"]["exitCode"], 1);
  EXPECT_EQ(dashboard.get("/api/repos/no-commits").status, 404);
  // A slug no run was started for is still unknown.
  EXPECT_EQ(dashboard.get("/api/repos/never-started/log").raw, R"({"error": "no such repo: never-started"})");
}

TEST_F(Actions, AHeldBuildLockAnswers409AndForgetLeavesTheRepositoryRegistered) {
  testing::GitRepo repo(work_ / "locked");
  commit_sources(repo, "locked_marker");
  testing::index_into(repo.path(), "locked", data_.path());
  LiveDashboard dashboard(data_.path(), env_);
  ASSERT_TRUE(dashboard.started());

  jobs::BuildLock lock("locked", {.root = data_.path()});
  const Answer index = dashboard.post("/api/repos/index", {{"path", repo.path().string()}});
  EXPECT_EQ(index.status, 409) << index.raw;
  EXPECT_EQ(keys_of(index.body), STARTED_KEYS);
  EXPECT_EQ(index.body["repo"], "locked");
  EXPECT_EQ(index.body["state"], "running");
  EXPECT_FALSE(index.body.contains("alreadyRunning"));
  const Answer reindex = dashboard.post("/api/repos/locked/reindex", Json::object());
  ASSERT_EQ(reindex.status, 409) << reindex.raw;
  EXPECT_EQ(keys_of(reindex.body), STARTED_KEYS);
  EXPECT_EQ(reindex.body["state"], "running");
  EXPECT_EQ(reindex.body["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_FALSE(reindex.body.contains("alreadyRunning"));

  const Answer forget = dashboard.post("/api/repos/locked/forget", {{"confirm", "locked"}});
  EXPECT_EQ(forget.status, 409);
  EXPECT_EQ(forget.body, (Json{{"error", "another index is already running for 'locked'"}}));
  EXPECT_TRUE(row_of(dashboard, "locked").is_object()) << "still registered";
}

// A repository moved after it was indexed: the reindex says where it is no longer and what works,
// as `tavrin reindex` does, instead of the run's "not a git repository".
TEST_F(Actions, AReindexOfAMovedRepositorySaysWhatToDo) {
  const std::filesystem::path old_place = work_ / "wandering";
  {
    testing::GitRepo repo(old_place);
    commit_sources(repo, "wandering_marker");
  }
  testing::index_into(old_place, "wandering", data_.path());
  std::filesystem::rename(old_place, work_ / "settled");
  LiveDashboard dashboard(data_.path(), env_);
  ASSERT_TRUE(dashboard.started());

  const Answer reindex = dashboard.post("/api/repos/wandering/reindex", Json::object());
  EXPECT_EQ(reindex.status, 409) << reindex.raw;
  EXPECT_EQ(reindex.body, (Json{{"error", "the repository of 'wandering' is no longer at " + old_place.string() +
                                              " (the path does not exist). If it moved, index its new place under "
                                              "the same slug: `tavrin index <new path> --slug wandering`; if it is "
                                              "gone, `tavrin forget wandering`."}}));
}

TEST_F(Actions, ForgetNeedsTheExactSlugThenRemovesTheRepository) {
  testing::GitRepo repo;
  commit_sources(repo, "forget_marker");
  testing::index_into(repo.path(), "doomed-repo", data_.path());
  LiveDashboard dashboard(data_.path(), env_);
  ASSERT_TRUE(dashboard.started());
  const std::string slug = "doomed-repo";
  ASSERT_TRUE(row_of(dashboard, slug).is_object());

  for (const Json& body : {Json::object(), Json{{"confirm", "Doomed-Repo"}}, Json{{"confirm", nullptr}},
                           Json{{"confirm", "doomed"}}}) {
    const Answer a = dashboard.post("/api/repos/" + slug + "/forget", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, (Json{{"error", "confirm must be the exact slug 'doomed-repo'"}})) << body;
  }
  const Answer bad_scip = dashboard.post("/api/repos/" + slug + "/reindex", {{"scip", "yes"}});
  EXPECT_EQ(bad_scip.status, 400) << bad_scip.raw;
  EXPECT_EQ(bad_scip.raw, R"({"error": "scip must be true, false or null, not string"})");
  EXPECT_TRUE(row_of(dashboard, slug).is_object()) << "refusals change nothing";

  const Answer forgot = dashboard.post("/api/repos/" + slug + "/forget", {{"confirm", slug}});
  EXPECT_EQ(forgot.status, 200) << forgot.raw;
  EXPECT_EQ(forgot.raw, R"({"ok": true, "message": "forgot doomed-repo"})");
  EXPECT_TRUE(row_of(dashboard, slug).is_null());
  EXPECT_EQ(dashboard.get("/api/repos/" + slug).status, 404);
}

TEST_F(Actions, WithoutTheZoektIndexerTheSpawnsErrorIsTheWholeAnswer) {
  testing::GitRepo repo;
  commit_sources(repo, "no_indexer");
  process::Environment env = env_;
  env["PATH"] = "/usr/bin:/bin";
  LiveDashboard dashboard(data_.path(), env);
  ASSERT_TRUE(dashboard.started());
  const Answer a = dashboard.post("/api/repos/index", {{"path", repo.path().string()}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, (Json{{"error", "zoekt-git-index was not found on PATH; a first index cannot be built without it"}}));
}

// The truthiness that reads the `semantic` and `scip` members of an index body.
TEST(ActionBodies, JsonTruthiness) {
  for (const Json& falsy : {Json(false), Json(nullptr), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(dashboard::truthy(falsy)) << falsy;
  }
  for (const Json& truthy : {Json(true), Json(1), Json(-2), Json(0.5), Json("no"), Json("false"), Json::array({0}),
                             Json{{"a", nullptr}}}) {
    EXPECT_TRUE(dashboard::truthy(truthy)) << truthy;
  }
}

}  // namespace
}  // namespace tavrin::dashtest
