// `kill -9` of a running `tavrin index`: the run's children die with it, the next run of the same
// repository removes what the killed one left (its scratch directory, with what the indexers put in
// their temporary directory there, temporary copies, its shard staging directory and unpublished
// shards), sparing files of processes that are still alive, and a kill at any point of a run leaves
// the published snapshot served and searchable.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "conductor/cli_harness.h"
#include "conductor/killed_run.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/search/search.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::clitest {
namespace {

using json::Json;

using namespace std::chrono_literals;

// Reaps `pid` once it has ended (it must be this process's child or an orphan adopted by it).
// Returns whether it ended within `limit`.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until([&] { int status = 0; return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
}

std::vector<std::string> scratch_dirs(const fs::path& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(conductor::SCRATCH_PREFIX)) out.push_back(name);
  }
  return out;
}

TEST(KilledRun, ChildrenDieWithTheRunAndTheNextRunRemovesItsLeftovers) {
  const auto zoekt_index = testing::find_tool("zoekt-git-index");
  if (!zoekt_index) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
  testing::TempDir dir("tavrin-killed-run-");
  const fs::path data = dir / "data";
  const fs::path tmp = dir / "tmp";
  const fs::path shelf = dir / "shelf";
  fs::create_directories(tmp);
  fs::create_directories(shelf);
  testing::GitRepo repo(dir / "killme");
  repo.write("main.py", "def main():\n    return 1\n");
  repo.add_all();
  repo.commit();

  // The shard indexer is held at its start (still the run's child, doing nothing) until the test
  // lets it go on, so that the kill lands while it runs.
  const fs::path mark = dir / "indexer.pid";
  const fs::path gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_held_shard_indexer(shelf, *zoekt_index, mark, gate);

  process::Environment env = cli_env(data);
  env["TMPDIR"] = tmp.string();
  env["PATH"] = shelf.string() + ":" + env["PATH"];
  // Orphans of the killed run come to this test, which can then see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  process::Child run = process::spawn({tavrin_binary().string(), "index", repo.path().string(), "--no-scip"},
                                      {.env = env, .stderr_append = dir / "run.log"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(mark); }, 60s)) << testing::read_file(dir / "run.log");
  const pid_t indexer = static_cast<pid_t>(std::stol(testing::read_file(mark)));
  run.kill();
  EXPECT_EQ(run.wait(), -SIGKILL);

  const bool indexer_ended = reaped_within(indexer, 10s);
  if (!indexer_ended) ::kill(indexer, SIGKILL), reaped_within(indexer, 5s);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(indexer_ended) << "the shard indexer outlived the killed run";

  // The killed run's scratch directory and shard staging directory name the slug and the run.
  const std::string killed_prefix = conductor::scratch_dir_prefix("killme", run.pid());
  const std::vector<std::string> left = scratch_dirs(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(killed_prefix)) << left[0];
  const fs::path zoekt_dir = config::zoekt_dir(data);
  const auto staging_dirs = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(zoekt_dir)) {
      if (conductor::shard_staging_owner("killme", e.path().filename().string())) out.push_back(e.path().filename());
    }
    return out;
  };
  ASSERT_EQ(staging_dirs().size(), 1u);
  EXPECT_TRUE(staging_dirs()[0].starts_with(conductor::shard_staging_prefix("killme", run.pid())));
  // A kill during publication leaves temporary copies in the snapshot directory; one of a live
  // process (this test) must survive, and so must another repository's scratch directory.
  const fs::path snapshots = config::index_dir("killme", data);
  fs::create_directories(snapshots);
  const fs::path dead_copy = snapshots / (".index-abc-1.db.tmp-" + std::to_string(run.pid()));
  const fs::path dead_pointer = snapshots / (".current.tmp-" + std::to_string(run.pid()));
  const fs::path live_copy = snapshots / (".index-abc-2.db.tmp-" + std::to_string(::getpid()));
  for (const fs::path& p : {dead_copy, dead_pointer, live_copy}) testing::write_file(p, "partial");
  const fs::path other_slug = tmp / (conductor::scratch_dir_prefix("killme-2", run.pid()) + "abcdef");
  fs::create_directories(other_slug);

  env["PATH"] = cli_env(data)["PATH"];
  const Outcome next = run_tavrin({"index", repo.path().string(), "--no-scip"}, env);
  ASSERT_EQ(next.code, 0) << describe(next);
  EXPECT_EQ(scratch_dirs(tmp), std::vector<std::string>{other_slug.filename().string()});
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dead_copy));
  EXPECT_FALSE(fs::exists(dead_pointer));
  EXPECT_TRUE(fs::exists(live_copy));
}

// The shard indexer starts a tool of its own (zoekt starts ctags, which makes `tags.XXXXXX` files in
// TMPDIR): that tool dies with the killed run too, and the temporary directory every tool is given
// lies in the run's scratch directory, which the next run removes.
TEST(KilledRun, TheShardIndexersOwnToolDiesWithTheRunAndWritesIntoTheScratchDirectory) {
  if (!testing::find_tool("zoekt-git-index")) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
  testing::TempDir dir("tavrin-killed-tool-");
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  testing::GitRepo repo(dir / "tools");
  repo.write("main.py", "def main():\n    return 1\n");
  repo.add_all();
  repo.commit();
  const fs::path tool_pid = dir / "tool.pid";
  process::Environment env = cli_env(dir / "data");
  env["TMPDIR"] = tmp.string();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  kill_run_in_shard_stage({"index", repo.path().string(), "--no-scip"}, env, dir.path(), nullptr,
                          "mktemp \"${TMPDIR:-/tmp}/tags.XXXXXX\" > '" + (dir / "tags").string() + "'\n"
                          "sleep 600 </dev/null >/dev/null 2>&1 &\n"
                          "echo $! > '" + tool_pid.string() + "'\n");
  const pid_t tool = static_cast<pid_t>(std::stol(testing::read_file(tool_pid)));
  const bool tool_ended = reaped_within(tool, 10s);
  if (!tool_ended) ::kill(tool, SIGKILL), reaped_within(tool, 5s);
  wait_until([] { int status = 0; return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD; }, 10s);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(tool_ended) << "the shard indexer's own tool outlived the killed run";

  const std::vector<std::string> left = scratch_dirs(tmp);
  ASSERT_EQ(left.size(), 1u);
  const fs::path tags = text::strip(testing::read_file(dir / "tags"));
  EXPECT_TRUE(tags.string().starts_with((tmp / left[0]).string() + "/")) << tags;
  const Outcome next = run_tavrin({"index", repo.path().string(), "--no-scip"}, env);
  ASSERT_EQ(next.code, 0) << describe(next);
  EXPECT_FALSE(fs::exists(tags));
  EXPECT_EQ(scratch_dirs(tmp), std::vector<std::string>{});
}

// Every `pyright-<pid>-*` directory (scip-python's temporary directory) below `dir`.
std::vector<fs::path> pyright_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with("pyright-")) out.push_back(it->path());
  }
  return out;
}

// The real scip-python, paused by a module the test loads into it right after it made its
// temporary directory, is killed with the run: what it made goes with the run's scratch directory.
TEST(KilledRun, TheIndexersTemporaryDirectoryGoesWithTheScratchDirectory) {
  for (const char* tool : {"zoekt-git-index", "scip-python", "scip"}) {
    if (!testing::find_tool(tool)) GTEST_SKIP() << testing::tool_missing_message(tool);
  }
  testing::TempDir dir("tavrin-killed-scip-");
  const fs::path data = dir / "data";
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  testing::GitRepo repo(dir / "pyrun");
  repo.write("main.py", "def main():\n    return 1\n");
  repo.add_all();
  repo.commit();

  const fs::path mark = dir / "made";
  const fs::path gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path hook = dir / "pause.js";
  testing::write_file(hook,
                      "const fs = require('fs');\n"
                      "const path = require('path');\n"
                      "const mkdirSync = fs.mkdirSync;\n"
                      "fs.mkdirSync = function (p, ...rest) {\n"
                      "  const made = mkdirSync.call(this, p, ...rest);\n"
                      "  if (typeof p === 'string' && path.basename(p).startsWith('pyright-')) {\n"
                      "    fs.writeFileSync('" + mark.string() + ".tmp', p);\n"
                      "    fs.renameSync('" + mark.string() + ".tmp', '" + mark.string() + "');\n"
                      "    fs.readFileSync('" + gate.string() + "');  // blocks: nobody writes to the gate\n"
                      "  }\n"
                      "  return made;\n"
                      "};\n");

  process::Environment env = cli_env(data);
  env["TMPDIR"] = tmp.string();
  env["NODE_OPTIONS"] = "--require " + hook.string();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  process::Child run = process::spawn({tavrin_binary().string(), "index", repo.path().string(), "--scip"},
                                      {.env = env, .stderr_append = dir / "run.log"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(mark); }, 120s)) << testing::read_file(dir / "run.log");
  const fs::path made = testing::read_file(mark);
  run.kill();
  EXPECT_EQ(run.wait(), -SIGKILL);
  // The indexer dies with the run; its orphans come to this test.
  wait_until([] { int status = 0; return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD; }, 10s);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  const std::vector<std::string> left = scratch_dirs(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(made.string().starts_with((tmp / left[0]).string() + "/")) << made;
  EXPECT_TRUE(fs::exists(made));

  env.erase("NODE_OPTIONS");
  const Outcome next = run_tavrin({"index", repo.path().string(), "--scip"}, env);
  ASSERT_EQ(next.code, 0) << describe(next);
  EXPECT_EQ(pyright_dirs(tmp), std::vector<fs::path>{});
  EXPECT_EQ(scratch_dirs(tmp), std::vector<std::string>{});
}

// The points of a run at which TAVRIN_CRASH_AT kills it, in run order: the end of each stage, and
// each step of publication. The pointer names the new snapshot from "publish" on.
const std::vector<std::string> CRASH_POINTS = {
    "checks", "capture", "syntax", "scip", "zoekt", "semantic", "validate", "finalize", "graph",
    "published-copy", "published-metadata",
    "shard-move",    // between the moves of a set's shards
    "shards-moved",  // all moved in, the pointer not yet flipped
    "publish", "scratch", "record", "retire",
};

// Every stage and every step of publication: a run killed there leaves the snapshot published before
// it (or, from the pointer flip on, its own) served by navigation and by search, and search answers
// from that snapshot's commit alone although a dead run may have left a second shard set beside
// the published one; the next run publishes and leaves exactly its own set of several shards.
TEST(KilledRun, AKillAnywhereLeavesThePublishedSnapshotServedAndSearchable) {
  const auto zoekt_index = testing::find_tool("zoekt-git-index");
  if (!zoekt_index) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
  if (!testing::find_tool("zoekt-webserver")) GTEST_SKIP() << testing::tool_missing_message("zoekt-webserver");
  testing::TempDir dir("tavrin-kill-sweep-");
  const fs::path data = dir / "data";
  const fs::path tmp = dir / "tmp";
  const fs::path shelf = dir / "shelf";
  fs::create_directories(tmp);
  fs::create_directories(shelf);
  // Small shards, so that every set has several and a kill can land between their moves.
  testing::write_file(shelf / "zoekt-git-index",
                      "#!/bin/sh\nexec '" + zoekt_index->string() + "' -shard_limit 3000 \"$@\"\n");
  fs::permissions(shelf / "zoekt-git-index", fs::perms::owner_all);
  testing::GitRepo repo(dir / "sweep");
  for (int file = 0; file < 3; ++file) {
    std::string text;
    for (int line = 0; line < 120; ++line) {
      text += "payload " + std::to_string(file) + " line " + std::to_string(line) + "\n";
    }
    repo.write("data/part" + std::to_string(file) + ".txt", text);
  }
  std::map<std::string, int> mark_of_commit;
  const auto commit_mark = [&](int mark) {
    repo.write("marker.py", "MARK = 'sweep_mark_" + std::to_string(mark) + "'\n");
    repo.add_all();
    repo.commit("mark " + std::to_string(mark));
    mark_of_commit[repo.head()] = mark;
  };

  process::Environment env = cli_env(data);
  env["TMPDIR"] = tmp.string();
  env["PATH"] = shelf.string() + ":" + env["PATH"];
  const auto index = [&](const std::string& crash_at) {
    process::Environment run_env = env;
    if (!crash_at.empty()) run_env["TAVRIN_CRASH_AT"] = crash_at;
    return run_tavrin({"index", repo.path().string(), "--no-scip", "--no-semantic"}, run_env);
  };

  // What this process serves, as the MCP server would: navigation's published commit, and search
  // through a web server of its own on the data directory.
  testing::ScopedEnv data_env("TAVRIN_DATA_DIR", data.string());
  testing::ScopedEnv port_env("TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port()));
  testing::ScopedEnv path_env("PATH", env["PATH"]);
  server::detail::reset_services_for_tests();
  const fs::path zoekt_dir = config::zoekt_dir(data);
  const auto shard_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(zoekt_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto published_mark = [&] {
    const Json status = server::get_index_status("sweep", std::nullopt);
    EXPECT_EQ(status.at("indexed"), true) << status.dump();
    return mark_of_commit.at(status.at("commit").get<std::string>());
  };
  const auto searched_marks = [&] {
    // The web server picks up shard changes on its own; wait until it holds every shard file.
    const std::string url = server::zoekt().ensure_running();
    EXPECT_TRUE(wait_until(
        [&] {
          const auto listing = search::zoekt_repo_listing(url, "sweep");
          size_t on_disk = 0;
          for (const std::string& name : shard_names()) on_disk += conductor::is_zoekt_shard_name("sweep", name);
          return listing && listing->shards == static_cast<int64_t>(on_disk);
        },
        std::chrono::seconds(60)));
    const Json answer = server::mcp::answer_object(server::search_code("sweep_mark", "sweep"));
    std::vector<std::string> lines;
    for (const Json& hit : answer.value("hits", Json::array())) lines.push_back(hit.at("lineText"));
    EXPECT_TRUE(answer.contains("hits")) << answer.dump();
    const Json status = server::get_index_status("sweep", std::nullopt);
    EXPECT_EQ(status.at("capabilities").at("search").at("available"), true) << status.dump();
    return lines;
  };
  const auto mark_line = [](int mark) { return "MARK = 'sweep_mark_" + std::to_string(mark) + "'\n"; };

  commit_mark(0);
  const Outcome first = index("");
  ASSERT_EQ(first.code, 0) << describe(first);
  const auto recorded = conductor::published_search_shards("sweep", data);
  ASSERT_TRUE(recorded);
  ASSERT_GE(recorded->size(), 2u);
  int published = 0;
  bool flipped = false;
  for (size_t i = 0; i < CRASH_POINTS.size(); ++i) {
    const std::string& point = CRASH_POINTS[i];
    SCOPED_TRACE("killed at " + point);
    const int mark = static_cast<int>(i) + 1;
    commit_mark(mark);
    const Outcome killed = index(point);
    ASSERT_EQ(killed.code, -SIGKILL) << describe(killed);
    flipped = flipped || point == "publish";
    if (flipped) published = mark;
    if (point == "shards-moved" || point == "record") {
      // Two sets stand side by side: the published one and the dead run's other.
      const auto live = conductor::published_search_shards("sweep", data);
      ASSERT_TRUE(live);
      const std::vector<std::string> names = shard_names();
      EXPECT_GT(std::count_if(names.begin(), names.end(),
                              [](const std::string& name) { return conductor::is_zoekt_shard_name("sweep", name); }),
                static_cast<std::ptrdiff_t>(live->size()));
    }
    EXPECT_EQ(published_mark(), published);
    EXPECT_EQ(searched_marks(), std::vector<std::string>{mark_line(published)});

    // The next run publishes, and what the dead run left is gone: staging directories and every
    // shard its snapshot does not record.
    const Outcome next = index("");
    ASSERT_EQ(next.code, 0) << describe(next);
    published = mark;
    const std::optional<std::vector<conductor::ShardFile>> set = conductor::published_search_shards("sweep", data);
    ASSERT_TRUE(set);
    std::vector<std::string> expected;
    for (const conductor::ShardFile& shard : *set) expected.push_back(shard.name);
    EXPECT_EQ(shard_names(), expected);
    EXPECT_EQ(published_mark(), published);
    EXPECT_EQ(searched_marks(), std::vector<std::string>{mark_line(published)});
  }
  server::detail::reset_services_for_tests();
}

// A killed run whose parent has not reaped it yet (a long-lived dashboard or MCP session) is a
// zombie: it has ended, and its leftovers go with the next run like those of any other dead run.
TEST(KilledRun, TheLeftoversOfAZombieRunAreRemovedAndOnlyALiveProcessIsSpared) {
  testing::TempDir dir("tavrin-zombie-run-");
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  const fs::path stat = "/proc/" + std::to_string(zombie) + "/stat";
  ASSERT_TRUE(wait_until([&] { return testing::read_file(stat).find(") Z ") != std::string::npos; }, 10s));
  EXPECT_FALSE(process::pid_running(zombie));
  EXPECT_TRUE(process::pid_running(::getpid()));
  EXPECT_TRUE(process::pid_running(1));  // alive, whoever owns it

  const fs::path dead = tmp / (conductor::scratch_dir_prefix("zombie", zombie) + "a1B2c3");
  const fs::path live = tmp / (conductor::scratch_dir_prefix("zombie", ::getpid()) + "a1B2c3");
  fs::create_directories(dead / "src");
  fs::create_directories(live);
  conductor::remove_dead_run_leftovers("zombie", dir / "data");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  int status = 0;
  EXPECT_EQ(::waitpid(zombie, &status, 0), zombie);
  EXPECT_FALSE(process::pid_running(zombie));
}

TEST(KilledRun, ScratchAndTemporaryNamesIdentifyTheirOwner) {
  struct Case {
    std::string slug;
    std::string name;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {"api", "tavrin-index-api-4242-a1B2c3", 4242},
      {"api", "tavrin-index-api-v2-4242-a1B2c3", std::nullopt},
      {"api-v2", "tavrin-index-api-v2-4242-a1B2c3", 4242},
      {"api", "tavrin-index-api-4242-a1B2c", std::nullopt},
      {"api", "tavrin-index-api-x4242-a1B2c3", std::nullopt},
      {"api", "tavrin-index-a1B2c3", std::nullopt},
      {"api", "tavrin-index-api--a1B2c3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(conductor::scratch_dir_owner(c.slug, c.name), c.owner) << c.name;
  EXPECT_EQ(conductor::publication_temp_owner(".index-abc-1.db.tmp-77"), 77);
  EXPECT_EQ(conductor::publication_temp_owner(".current.tmp-77"), 77);
  EXPECT_EQ(conductor::publication_temp_owner("index-abc-1.db"), std::nullopt);
  EXPECT_EQ(conductor::publication_temp_owner(".index-abc-1.db.tmp-"), std::nullopt);
  EXPECT_EQ(conductor::publication_temp_owner(".current.tmp-7x"), std::nullopt);
  EXPECT_EQ(conductor::shard_staging_owner("api", ".staging-api-4242-a1B2c3"), 4242);
  EXPECT_EQ(conductor::shard_staging_owner("api", ".staging-api-v2-4242-a1B2c3"), std::nullopt);
  EXPECT_EQ(conductor::shard_staging_owner("api", "tavrin-index-api-4242-a1B2c3"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::clitest
