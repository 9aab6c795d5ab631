// Progress of an index run: one line per stage a user waits for, as the stage ends, with its
// seconds and what it made; in-process through the run's progress console, and from the `tavrin`
// program into a log file as a detached run writes it, seen while the run is still going.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "conductor/cli_harness.h"
#include "conductor/run_support.h"

namespace tavrin::conductor::runtest {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;

const std::string DASH = "\xE2\x80\x94";

void small_repo(const GitRepo& repo) {
  repo.write("pkg/core.py", "def greet(name):\n    return 'hi ' + name\n");
  repo.write("pkg/util.py", "def helper():\n    return 1\n");
  repo.write("README.md", "demo\n");
  repo.add_all();
  repo.commit("init");
}

// The lines of `text` that begin "progress: ".
std::vector<std::string> progress_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with("progress: ")) out.push_back(line);
  }
  return out;
}

// "progress: <slug>: <stage> done in <seconds> s", then " — <detail>" when given.
std::string pattern(const std::string& slug, const std::string& stage, const std::string& detail = "") {
  return "progress: " + slug + ": " + stage + " done in [0-9]+\\.[0-9] s" + (detail.empty() ? "" : " " + DASH + " " + detail);
}

void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  !~ " << patterns[i];
  }
}

class RunProgress : public RunFixture {};

TEST_F(RunProgress, EachStageEndsWithOneLineAndTheOtherLinesStayAsTheyWere) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  small_repo(repo);
  std::vector<std::string> progress;
  IndexOptions o = options({.scip = false, .semantic = false});
  o.progress = [&](const std::string& line) { progress.push_back(line); };
  const IndexOutcome outcome = index_repo(repo.path(), o);
  const std::string slug = outcome.slug;
  expect_lines(progress, {pattern(slug, "capture", "3 files"),
                          pattern(slug, "syntax", "parsed=2 partial=0 failed=0 skipped=0 unsupported=1"),
                          pattern(slug, "SCIP", "disabled"), pattern(slug, "zoekt"), pattern(slug, "semantic", "off"),
                          pattern(slug, "publication", "indexed")});
  // The diagnostics console carries none of them.
  EXPECT_EQ(progress_lines(lines), std::vector<std::string>{});

  // Without a progress console, nothing is written anywhere.
  lines.clear();
  index_repo(repo.path(), options({.scip = false, .semantic = false}));
  EXPECT_EQ(lines, std::vector<std::string>{});
}

// The log of a run, as a detached run's standard error is appended to it, shows each stage as it
// ends: while the shard indexer is held at its start, the lines of the stages before it are there
// and the later ones are not. Standard output keeps its one result line.
TEST(RunProgressLog, TheLogShowsTheRunAsItGoes) {
  const auto zoekt_index = testing::find_tool("zoekt-git-index");
  if (!zoekt_index) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
  testing::TempDir dir("tavrin-progress-");
  GitRepo repo(dir / "steady");
  small_repo(repo);
  const fs::path shelf = dir / "shelf";
  const fs::path gate = dir / "gate";
  fs::create_directories(shelf);
  testing::write_file(shelf / "zoekt-git-index",
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -e '" + gate.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "exec '" + zoekt_index->string() + "' \"$@\"\n");
  fs::permissions(shelf / "zoekt-git-index", fs::perms::owner_all);
  process::Environment env = clitest::cli_env(dir / "data");
  env["PATH"] = shelf.string() + ":" + env["PATH"];
  const fs::path log = dir / "steady.log";
  const fs::path out = dir / "steady.out";
  process::Child run = process::spawn({clitest::tavrin_binary().string(), "index", repo.path().string(), "--no-scip"},
                                      {.env = env, .stdout_append = out, .stderr_append = log});
  const auto log_lines = [&] { return progress_lines(clitest::lines_of(clitest::read_or_empty(log))); };
  ASSERT_TRUE(clitest::wait_until([&] { return log_lines().size() >= 3; }, 120s)) << clitest::read_or_empty(log);
  expect_lines(log_lines(), {pattern("steady", "capture", "3 files"), pattern("steady", "syntax", ".*"),
                             pattern("steady", "SCIP", "disabled")});
  testing::write_file(gate, "");
  EXPECT_EQ(run.wait(), 0) << clitest::read_or_empty(log);
  expect_lines(log_lines(), {pattern("steady", "capture", "3 files"), pattern("steady", "syntax", ".*"),
                             pattern("steady", "SCIP", "disabled"), pattern("steady", "zoekt"),
                             pattern("steady", "semantic", "skipped"), pattern("steady", "publication", "indexed")});
  EXPECT_EQ(clitest::read_or_empty(out), "indexed steady\n");
}

}  // namespace
}  // namespace tavrin::conductor::runtest
