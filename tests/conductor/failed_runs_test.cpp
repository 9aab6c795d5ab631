// Runs that fail for reasons outside tavrin, through the built `tavrin` program: what list and
// status say about them, and that the recovery they give works when followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conductor/cli_harness.h"
#include "dashboard/dashboard_support.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"
#include "support/tools.h"
#include "tavrin/common/failure_text.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/server/status_tools.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using clitest::cli_env;
using clitest::describe;
using clitest::Outcome;
using clitest::run_tavrin;
using testing::GitRepo;
using testing::SmallDisk;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Lines of text that zoekt indexes in full (no binary, no long lines).
std::string numbered_lines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "value_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return out;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : clitest::lines_of(text)) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// A data directory on a disk that fills up during the shard build: the run fails safely, the
// previous snapshot stays served and its commit is shown, the cause is the line that says the
// device is full (not the step's command), no "[Errno N]" marker appears, and the recovery (free
// space, then reindex) succeeds once space is freed.
TEST(FailedRuns, AFullDiskIsNamedWithFreeingSpaceAsTheFix) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TempDir holder;
  SmallDisk disk(holder / "data", "3m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs as the data directory needs root";
  GitRepo repo(holder / "full");
  repo.write("app.py", "def main():\n    return 1\n");
  repo.add_all();
  const std::string served = repo.commit("small");
  const auto env = cli_env(holder / "data");
  const Outcome first = run_tavrin({"index", repo.path().string(), "--no-semantic", "--no-scip"}, env);
  ASSERT_EQ(first.code, 0) << describe(first);

  for (int i = 0; i < 12; ++i) repo.write("data/f" + std::to_string(i) + ".txt", numbered_lines(i * 100000, 20000));
  repo.add_all();
  repo.commit("large");
  const Outcome full = run_tavrin({"index", repo.path().string(), "--no-semantic", "--no-scip"}, env);
  ASSERT_EQ(full.code, 1) << describe(full);
  EXPECT_THAT(full.err, HasSubstr("no space left on device"));

  const Outcome list = run_tavrin({"list"}, env);
  const std::string row = line_starting(list.out, "full\t");
  EXPECT_THAT(row, HasSubstr("failed\tpython\t" + served + "\t"));
  EXPECT_THAT(row, HasSubstr("no space left on device"));
  EXPECT_THAT(row, Not(HasSubstr("):\t"))) << row;

  const Outcome status = run_tavrin({"status", "full"}, env);
  EXPECT_EQ(line_starting(status.out, "commit: "), "commit: " + served);
  EXPECT_THAT(line_starting(status.out, "cause: "), HasSubstr("no space left on device"));
  const std::string recovery = line_starting(status.out, "recovery: ");
  EXPECT_EQ(recovery, "recovery: free space on the full disk, then `tavrin reindex full`");
  EXPECT_THAT(list.out + status.out + full.err, Not(HasSubstr("[Errno")));
  {
    // getIndexStatus (and the dashboard's page, which shows its last run) reads the same.
    testing::ScopedEnv data_dir("TAVRIN_DATA_DIR", (holder / "data").string());
    const json::Json index_status = server::get_index_status("full", std::nullopt);
    EXPECT_EQ(index_status.at("last_index_run").at("reason"), line_starting(status.out, "cause: ").substr(7));
    EXPECT_EQ(index_status.at("last_index_run").at("recovery"), recovery.substr(10));
  }

  ASSERT_TRUE(disk.resize("64m"));
  const Outcome again = run_tavrin({"reindex", "full", "--no-semantic"}, env);
  EXPECT_EQ(again.code, 0) << describe(again);
  EXPECT_THAT(run_tavrin({"list"}, env).out, HasSubstr("\xE2\x9C\x93 indexed\tpython\t" + repo.head()));

  // The run's own writes on a full disk (its scratch directory here) say so in words, too.
  SmallDisk scratch(holder / "tmp", "64k");
  ASSERT_TRUE(scratch.mounted());
  repo.write("big.py", numbered_lines(0, 8000));  // its copy in the scratch directory does not fit
  repo.add_all();
  repo.commit("big");
  auto full_tmp = env;
  full_tmp["TMPDIR"] = (holder / "tmp").string();
  const Outcome own = run_tavrin({"reindex", "full", "--no-semantic"}, full_tmp);
  EXPECT_EQ(own.code, 1) << describe(own);
  const Outcome own_status = run_tavrin({"status", "full"}, env);
  EXPECT_THAT(line_starting(own_status.out, "cause: "),
              HasSubstr("No space left on device: '" + (holder / "tmp").string() + "/"));
  EXPECT_EQ(line_starting(own_status.out, "recovery: "), recovery);
  EXPECT_THAT(own.err + own_status.out, Not(HasSubstr("[Errno"))) << own.err;
}

// What the status surfaces show as the cause of the last run of `slug`: list, status, getIndexStatus,
// and the dashboard's list and repository page; each must answer.
struct ShownCauses {
  std::string list_row;
  std::string status_cause;
  std::string index_status_reason;
  std::string dashboard_status;
  std::string dashboard_reason;
};

ShownCauses shown_causes(const fs::path& data, const std::string& slug) {
  const auto env = cli_env(data);
  ShownCauses shown;
  const Outcome list = run_tavrin({"list"}, env);
  EXPECT_EQ(list.code, 0) << describe(list);
  shown.list_row = line_starting(list.out, slug + "\t");
  const Outcome status = run_tavrin({"status", slug}, env);
  EXPECT_EQ(status.code, 0) << describe(status);
  shown.status_cause = line_starting(status.out, "cause: ");
  {
    testing::ScopedEnv data_dir("TAVRIN_DATA_DIR", data.string());
    shown.index_status_reason = server::get_index_status(slug, std::nullopt).at("last_index_run").value("reason", "");
  }
  dashtest::DashboardProcess dashboard(data);
  dashtest::Client client(dashboard.port());
  const json::Json rows = client.request(dashtest::get("/api/repos")).json();
  if (!rows["repos"].empty()) shown.dashboard_status = rows["repos"][0].value("status", "");
  const json::Json detail = client.request(dashtest::get("/api/repos/" + slug)).json();
  shown.dashboard_reason = detail["capabilities"]["last_index_run"].value("reason", "");
  return shown;
}

// An indexer or build step whose error line is very long (a printed classpath, type or dependency
// list): the run ends as for any failed indexer, its reason shows the line's start, cut, and every
// status surface reads the stored row; so they do a row stored before causes were, whose reason is
// its step's command and whose output holds the long line.
TEST(FailedRuns, AVeryLongErrorLineIsShownByItsStartOnEverySurface) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TempDir holder;
  GitRepo repo(holder / "longline");
  repo.write("app.py", "def main():\n    return 1\n");
  repo.add_all();
  repo.commit("first");
  const std::string error = "error: cannot resolve " + std::string(200000, 'x');
  testing::write_file(holder / "error.txt", error + "\n");
  testing::write_file(holder / "bin" / "scip-python", "#!/bin/sh\ncat '" + (holder / "error.txt").string() +
                                                          "' >&2\nexit 1\n");
  fs::permissions(holder / "bin" / "scip-python", fs::perms::owner_all);
  auto env = cli_env(holder / "data");
  env["PATH"] = (holder / "bin").string() + ":" + env["PATH"];

  const Outcome run = run_tavrin({"index", repo.path().string(), "--no-semantic"}, env);
  ASSERT_EQ(run.code, 0) << describe(run).substr(0, 2000);
  const std::string cut = error.substr(0, failure_text::SHOWN_CHARACTERS) + "\xE2\x80\xA6";
  EXPECT_THAT(run.err, HasSubstr(cut));
  EXPECT_LT(run.err.size(), 8000u);

  ShownCauses shown = shown_causes(holder / "data", "longline");
  EXPECT_THAT(shown.list_row, HasSubstr("degraded\tpython\t"));
  EXPECT_THAT(shown.list_row, HasSubstr(cut));
  EXPECT_THAT(shown.status_cause, HasSubstr(cut));
  EXPECT_LT(shown.status_cause.size(), 2000u);
  EXPECT_EQ(shown.index_status_reason, shown.status_cause.substr(7));
  EXPECT_EQ(shown.dashboard_status, "degraded");
  EXPECT_EQ(shown.dashboard_reason, shown.status_cause.substr(7));

  const std::string step = "zoekt-git-index failed (zoekt-git-index -index d r):";
  sqlite::Connection::open(holder / "data" / "registry.db")
      ->execute("UPDATE repos SET status = 'failed', status_reason = ?, status_stderr = ?, status_cause = NULL",
                {step, step + "\n" + error + "\n"});
  shown = shown_causes(holder / "data", "longline");
  EXPECT_THAT(shown.list_row, HasSubstr("failed\tpython\t"));
  EXPECT_EQ(shown.status_cause, "cause: " + step + " " + cut);
  EXPECT_EQ(shown.index_status_reason, shown.status_cause.substr(7));
  EXPECT_EQ(shown.dashboard_status, "failed");
  EXPECT_EQ(shown.dashboard_reason, shown.status_cause.substr(7));
}

// A repository moved after it was indexed: reindex says that its path is gone and what to do, and
// both ways it offers work — the new place indexed under the old slug takes over its row (no second
// slug), and forget removes a repository that is gone.
TEST(FailedRuns, AMovedRepositoryIsIndexedAtItsNewPlaceUnderItsSlugOrForgotten) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TempDir holder;
  const fs::path old_place = fs::canonical(holder.path()) / "old" / "app";
  const fs::path new_place = fs::canonical(holder.path()) / "new" / "renamed";
  {
    GitRepo repo(old_place);
    repo.write("app.py", "def main():\n    return 1\n");
    repo.add_all();
    repo.commit("first");
  }
  const auto env = cli_env(holder / "data");
  ASSERT_EQ(run_tavrin({"index", old_place.string(), "--no-semantic", "--no-scip"}, env).code, 0);
  fs::create_directories(new_place.parent_path());
  fs::rename(old_place, new_place);

  const Outcome reindex = run_tavrin({"reindex", "app", "--no-semantic"}, env);
  EXPECT_EQ(reindex.code, 1) << describe(reindex);
  EXPECT_EQ(reindex.err, "error: the repository of 'app' is no longer at " + old_place.string() +
                             " (the path does not exist). If it moved, index its new place under the same slug: "
                             "`tavrin index <new path> --slug app`; if it is gone, `tavrin forget app`.\n");

  const Outcome moved = run_tavrin({"index", new_place.string(), "--slug", "app", "--no-semantic"}, env);
  ASSERT_EQ(moved.code, 0) << describe(moved);
  const std::vector<std::string> rows = clitest::lines_of(run_tavrin({"list"}, env).out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("app\t"));
  EXPECT_THAT(rows[0], ::testing::EndsWith("\t" + new_place.string()));
  EXPECT_EQ(run_tavrin({"reindex", "app", "--no-semantic"}, env).code, 0);

  fs::remove_all(new_place);
  const Outcome forget = run_tavrin({"forget", "app"}, env);
  EXPECT_EQ(forget.code, 0) << describe(forget);
  EXPECT_EQ(run_tavrin({"list"}, env).out, "");
}

}  // namespace
}  // namespace tavrin
