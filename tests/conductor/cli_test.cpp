// The built `tavrin` program as a user runs it, against real temporary git repositories and the
// real external tools: exact standard output, standard error and exit statuses of index, reindex,
// list, status and forget, removed options, the tri-state SCIP pair and help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "conductor/cli_harness.h"
#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/failure_text.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/graph.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using clitest::cli_env;
using clitest::describe;
using clitest::Outcome;
using clitest::run_tavrin;
using testing::GitRepo;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The counts expected further down rest on this text being the repository's one Python file:
// `syntax: parsed=1` and `scipCoverage: 1 of 1 python files` both change if the fixture gains a
// second one.
const std::string PY_SOURCE =
    "def main():\n"
    "    return helper(1)\n"
    "\n"
    "\n"
    "def helper(x):\n"
    "    return x + 1\n"
    "\n"
    "\n"
    "class Greeter:\n"
    "    def greet(self, name):\n"
    "        return 'hello ' + name\n";

// A data directory, a committed Python repository named `sample`, and the environment to run in.
class CliTest : public ::testing::Test {
 protected:
  // The path is canonicalised because tests compare `repo_dir_.string()` character for character
  // with what the program prints; a temporary directory reached through a symbolic link could
  // otherwise be spelled in two ways. The last component, `sample`, matters as well: the program
  // derives the slug from it when no `--slug` is given.
  CliTest() : repo_dir_(fs::canonical(holder_.path()) / "sample"), repo_(repo_dir_) {
    repo_.write("main.py", PY_SOURCE);
    repo_.add({"main.py"});
    repo_.commit("first");
  }

  fs::path data() const { return data_.path(); }
  process::Environment env() const { return cli_env(data_.path()); }
  Outcome tavrin(const std::vector<std::string>& args) const { return tavrin(args, env()); }
  // Both filters run before a test sees the outcome, so an expectation such as `r.err == ""` means
  // nothing was printed apart from progress lines and the missing-model line. A test about those
  // lines has to call `run_tavrin` itself.
  Outcome tavrin(const std::vector<std::string>& args, const process::Environment& env) const {
    return without_progress_lines(without_model_missing_line(run_tavrin(args, env)));
  }

  // An environment whose PATH holds only the given installed tools (linked into a directory of
  // their own) and the system directories with git.
  process::Environment env_with_only(const std::vector<std::string>& tools) {
    // The counter gives each call a directory of its own (`bin0`, `bin1`, ...). With a shared one,
    // tools linked for an earlier environment would still be on the PATH of a later one, and
    // linking the same tool twice would throw because the link exists.
    const fs::path bin = bins_.path() / ("bin" + std::to_string(bin_count_++));
    fs::create_directories(bin);
    for (const std::string& name : tools) {
      // A tool that is not installed is skipped without an error, so a test that depends on it
      // must first name it in `TAVRIN_REQUIRE_TOOL`.
      if (auto found = testing::find_tool(name)) fs::create_symlink(*found, bin / name);
    }
    process::Environment e = cli_env(data_.path(), /*with_tools=*/false);
    // This replaces PATH instead of extending it, which is what makes the other tools disappear
    // for the program. The system directories stay because git and the shell are still needed.
    e["PATH"] = bin.string() + ":/usr/bin:/bin";
    return e;
  }

  // Reads the stored row through the library, in the test's own process. A missing row is recorded
  // as a failure and a default row is returned, since a function with a return value cannot use
  // the fatal `ASSERT_` macros and dereferencing the empty optional would be undefined.
  registry::RegisteredRepo row(const std::string& slug) {
    registry::Registry reg(config::registry_path(data()));
    auto r = reg.get(slug);
    reg.close();
    EXPECT_TRUE(r.has_value()) << slug;
    return r.value_or(registry::RegisteredRepo{});
  }

  // Asks the repository for its head at each call, so the answer changes after a further commit;
  // keep a copy when the earlier hash is still needed.
  std::string commit() const { return repo_.head(); }

  // Declaration order matters here: members are built from top to bottom, `repo_dir_` is computed
  // from `holder_`, and `repo_` is created at `repo_dir_`. Moving `holder_` below either of them
  // would read it before it is constructed.
  TempDir data_;
  TempDir holder_;
  TempDir bins_;
  int bin_count_ = 0;
  fs::path repo_dir_;
  GitRepo repo_;
};

// A macro and not a helper function, because `TAVRIN_REQUIRE_TOOL` declares a variable in the
// scope of the test that uses it. The casts to void keep unused variables from raising warnings,
// and the last one has no semicolon because the call site supplies it.
#define REQUIRE_INDEX_TOOLS()                                   \
  TAVRIN_REQUIRE_TOOL(zoekt_tool, "zoekt-git-index");           \
  TAVRIN_REQUIRE_TOOL(scip_tool, "scip");                       \
  TAVRIN_REQUIRE_TOOL(scip_python_tool, "scip-python");         \
  (void)zoekt_tool;                                             \
  (void)scip_tool;                                              \
  (void)scip_python_tool

// --- index, list, status ---------------------------------------------------------------------------

TEST_F(CliTest, IndexPublishesAndListAndStatusShowTheRow) {
  REQUIRE_INDEX_TOOLS();
  const Outcome r = tavrin({"index", repo_dir_.string()});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "indexed sample\n");
  EXPECT_EQ(r.err, "");

  const Outcome l = tavrin({"list"});
  EXPECT_EQ(l.code, 0) << describe(l);
  // A list row is tab-separated: slug, mark with status, language, commit, path. A sixth field
  // with the cause follows for some rows, so the newline straight after the path also asserts that
  // this row has none.
  EXPECT_EQ(l.out, "sample\t\u2713 indexed\tpython\t" + commit() + "\t" + repo_dir_.string() + "\n");
  EXPECT_EQ(l.err, "");

  // The time of indexing cannot be known in advance, so the expected text formats the value that
  // the run stored.
  const registry::RegisteredRepo stored = row("sample");
  const Outcome s = tavrin({"status", "sample"});
  EXPECT_EQ(s.code, 0) << describe(s);
  // Comparing the whole output pins the order of the lines and also what is absent: a healthy row
  // has no `scipFailure`, `origin`, `cause` or `recovery` line.
  EXPECT_EQ(s.out, "slug: sample\n"
                   "path: " + repo_dir_.string() + "\n"
                   "language: python\n"
                   "status: indexed\n"
                   "commit: " + commit() + "\n"
                   "last_indexed: " + timeutil::format_iso(stored.last_indexed) + "\n"
                   "scipEnabled: true\n"
                   "scipState: available\n"
                   "syntax: parsed=1 partial=0 failed=0 skipped=0 unsupported=0\n"
                   "scipCoverage: 1 of 1 python files\n"
                   "semantic: -\n");
  EXPECT_EQ(s.err, "");

  // The slug given to status goes through the slug rule.
  const Outcome upper = tavrin({"status", "SAMPLE"});
  EXPECT_EQ(upper.code, 0) << describe(upper);
  // Equality with the earlier output also shows that asking for the status leaves the row alone,
  // `last_indexed` included.
  EXPECT_EQ(upper.out, s.out);
}

// No SCIP indexer covers Go or C, so the stored language is "unknown"; list and status show the
// languages the declarations were read in instead of a word that reads as "not recognised".
TEST_F(CliTest, ARepositoryNoScipIndexerCoversShowsItsSyntaxLanguages) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  (void)zoekt;
  // A second repository beside `sample` under the same holder directory; its directory name gives
  // the slug `tool`.
  const fs::path dir = fs::canonical(holder_.path()) / "tool";
  GitRepo repo(dir);
  repo.write("main.go", "package main\n\nfunc main() {}\n");
  repo.write("cmd/run.go", "package cmd\n\nfunc Run() {}\n");
  repo.write("native/fast.c", "int fast(void) { return 1; }\n");
  repo.add({"main.go", "cmd/run.go", "native/fast.c"});
  repo.commit("first");
  const Outcome r = tavrin({"index", dir.string()});
  ASSERT_EQ(r.code, 0) << describe(r);
  // Confirms that the row itself says unknown, so the language text checked below must be worked
  // out when it is displayed and is not a copy of the stored field.
  ASSERT_EQ(row("tool").language, registry::UNKNOWN_LANGUAGE);

  const Outcome l = tavrin({"list"});
  // The repository has two Go files and one C file, and Go is named first, so the order is not
  // alphabetical. The commit comes from the local `repo`; the fixture's `commit()` would give the
  // hash of `sample`.
  EXPECT_THAT(l.out, HasSubstr("tool\t\u2713 indexed\tgo, c (syntax only)\t" + repo.head() + "\t"));
  const Outcome s = tavrin({"status", "tool"});
  EXPECT_THAT(s.out, HasSubstr("\nlanguage: go, c (syntax only)\n"));
}

TEST_F(CliTest, IndexWithScipUnavailableIsDegradedAndExitsZero) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  // zoekt only: the SCIP converter and indexer are off PATH.
  const Outcome r = tavrin({"index", repo_dir_.string(), "--scip"}, env_with_only({"zoekt-git-index"}));
  // Exit status 0 is the point of the degraded state: the required search stage succeeded, and a
  // missing SCIP tool costs the enrichment but not the publication.
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "indexed sample\n");
  EXPECT_EQ(r.err,
            "warning: sample: SCIP enrichment unavailable \u2014 scip not found on PATH \u2014 run setup.sh. "
            "The syntax baseline and search were still published (exit-0 degraded).\n");

  const Outcome l = tavrin({"list"});
  // The same reason text travels from the warning through the registry into the sixth list field,
  // and below into both `scipFailure` and `cause`.
  EXPECT_EQ(l.out, "sample\t\u25D0 degraded\tpython\t" + commit() + "\t" + repo_dir_.string() +
                       "\tscip not found on PATH \u2014 run setup.sh\n");

  const registry::RegisteredRepo stored = row("sample");
  const Outcome s = tavrin({"status", "sample"});
  EXPECT_EQ(s.code, 0) << describe(s);
  // Compared with a successful run, `scipFailure` appears directly after `scipState`, the
  // `scipCoverage` line is gone, and the block from `origin` to `recovery` is added. The origin is
  // a dash here, while a run that fails outright shows `failed_hard`.
  EXPECT_EQ(s.out, "slug: sample\n"
                   "path: " + repo_dir_.string() + "\n"
                   "language: python\n"
                   "status: degraded\n"
                   "commit: " + commit() + "\n"
                   "last_indexed: " + timeutil::format_iso(stored.last_indexed) + "\n"
                   "scipEnabled: true\n"
                   "scipState: unavailable\n"
                   "scipFailure: scip not found on PATH \u2014 run setup.sh\n"
                   "syntax: parsed=1 partial=0 failed=0 skipped=0 unsupported=0\n"
                   "semantic: -\n"
                   "origin: -\n"
                   "cause: scip not found on PATH \u2014 run setup.sh\n"
                   "recovery: " + *registry::recovery_for(stored) + "\n");
}

// A SCIP step that really fails (scip-typescript finds no TypeScript project in a Python
// repository): the warning keeps its one-line reason, which is only the step's command; a note
// gives the output's last line, and status shows the stored output the way it does for a failed run.
TEST_F(CliTest, AFailedScipStepShowsItsOutputOnTheConsoleAndInStatus) {
  REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_typescript, "scip-typescript");
  // The `--language` option overrides detection, which sends the TypeScript indexer into a
  // repository that holds a single Python file, so the step starts and then fails by itself.
  const Outcome r = tavrin({"index", repo_dir_.string(), "--scip", "--language", "typescript"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "indexed sample\n");
  const std::vector<std::string> lines = text::splitlines(r.err);
  // The reason names the step, its command and the line of the output that states the error, so no
  // note points at the output's last line.
  ASSERT_EQ(lines.size(), 1u) << describe(r);
  // The warning is matched in two pieces because the output path between them lies in a scratch
  // directory whose name differs from run to run.
  EXPECT_THAT(lines[0], StartsWith("warning: sample: SCIP enrichment failed \u2014 scip-typescript index failed "
                                   "(scip-typescript index --output "));
  EXPECT_THAT(lines[0], HasSubstr("/index.scip): error: no files got indexed. To fix this problem, make sure that the "
                                  "TypeScript projects [\"" + repo_dir_.string() + "\"] contain input files or "
                                  "reference other projects. The syntax baseline and search were still published "
                                  "(exit-0 degraded)."));

  const registry::RegisteredRepo stored = row("sample");
  // Fatal on purpose: the optional is dereferenced below to build the expected tail.
  ASSERT_TRUE(stored.scip_failure_stderr.has_value());
  const Outcome s = tavrin({"status", "sample"});
  EXPECT_EQ(s.code, 0) << describe(s);
  EXPECT_THAT(s.out, HasSubstr("status: degraded\n"));
  EXPECT_THAT(s.out, HasSubstr("scipState: failed\nscipFailure: " + *stored.scip_failure_reason + "\n"));
  EXPECT_THAT(s.out, HasSubstr("\ncause: " + *stored.scip_failure_reason + "\n"));
  std::vector<std::string> tail = text::splitlines(*stored.scip_failure_stderr);
  // Keeps the last 20 lines, so 25 stored lines would lose the first 5. The size check is
  // required, since `tail.end() - 20` on a shorter vector would point before its beginning.
  if (tail.size() > 20) tail.erase(tail.begin(), tail.end() - 20);
  // The leading newline is the blank line that separates the status fields from the stored output.
  std::string expected = "\n";
  for (const std::string& line : tail) expected += line + "\n";
  // The closing line names the column that holds the full text. For a SCIP failure this is
  // `scip_failure_stderr`; a failed run names `status_stderr` instead.
  expected += "full log: persisted in the registry (scip_failure_stderr column)\n";
  EXPECT_THAT(s.out, ::testing::EndsWith(expected));
  EXPECT_THAT(s.out, HasSubstr("error: no files got indexed."));
}

TEST_F(CliTest, IndexWithScipOffPublishesWithoutScip) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  const Outcome r = tavrin({"index", repo_dir_.string(), "--no-scip"}, env_with_only({"zoekt-git-index"}));
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "indexed sample\n");
  // The SCIP tools are off PATH here just as in the degraded test above, yet nothing is printed:
  // with the stage switched off, their absence is not a problem to report.
  EXPECT_EQ(r.err, "");
  const Outcome s = tavrin({"status", "sample"});
  EXPECT_THAT(s.out, HasSubstr("\nstatus: indexed\n"));
  // One substring spanning three lines proves that they are adjacent, so no `scipFailure` line can
  // sit between `scipState` and `syntax`.
  EXPECT_THAT(s.out, HasSubstr("\nscipEnabled: false\nscipState: disabled\nsyntax: parsed=1 "));
  EXPECT_THAT(s.out, ::testing::Not(HasSubstr("origin: ")));
}

TEST_F(CliTest, AFailedIndexPrintsOneErrorLineAndStatusShowsTheFailure) {
  // No zoekt on PATH: the required shard stage fails.
  const Outcome r = tavrin({"index", repo_dir_.string(), "--no-scip"}, env_with_only({}));
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  // The message has two layers: the stage that failed, then the reason why. The same text returns
  // in the list row, in `cause` and in the stored output.
  EXPECT_EQ(r.err, "error: zoekt-git-index failed: zoekt-git-index not found on PATH \u2014 run setup.sh\n");

  const Outcome l = tavrin({"list"});
  // The commit field is a dash because this first run never published anything; the path and the
  // detected language are recorded all the same.
  EXPECT_EQ(l.out, "sample\t\u2717 failed\tpython\t-\t" + repo_dir_.string() +
                       "\tzoekt-git-index failed: zoekt-git-index not found on PATH \u2014 run setup.sh\n");

  const registry::RegisteredRepo stored = row("sample");
  const Outcome s = tavrin({"status", "sample"});
  EXPECT_EQ(s.code, 0) << describe(s);
  // There is no `syntax` line, unlike in the indexed and degraded outputs. `scipState` is taken
  // from the stored row, so this test does not fix which state a failed run leaves there, only
  // that status reports it, with `unknown` for an absent value.
  EXPECT_EQ(s.out, "slug: sample\n"
                   "path: " + repo_dir_.string() + "\n"
                   "language: python\n"
                   "status: failed\n"
                   "commit: -\n"
                   "last_indexed: " + timeutil::format_iso(stored.last_indexed) + "\n"
                   "scipEnabled: false\n"
                   "scipState: " + stored.scip_state.value_or("unknown") + "\n"
                   "semantic: -\n"
                   "origin: failed_hard\n"
                   "cause: zoekt-git-index failed: zoekt-git-index not found on PATH \u2014 run setup.sh\n"
                   "recovery: " + *registry::recovery_for(stored) + "\n"
                   "\n"
                   "zoekt-git-index failed: zoekt-git-index not found on PATH \u2014 run setup.sh\n"
                   "full log: persisted in the registry (status_stderr column)\n");
}

TEST_F(CliTest, IndexRefusals) {
  // Not a git work tree.
  TempDir plain;
  const Outcome notgit = tavrin({"index", plain.path().string()});
  EXPECT_EQ(notgit.code, 1) << describe(notgit);
  EXPECT_EQ(notgit.out, "");
  EXPECT_THAT(notgit.err, StartsWith("error: "));
  // Counts the lines because the exact message is not compared; a refusal must be a single line
  // and not an error followed by a usage text.
  EXPECT_EQ(clitest::lines_of(notgit.err).size(), 1u) << notgit.err;
  EXPECT_THAT(notgit.err, HasSubstr("is not a git repository"));
  // A mistyped path, missing or not a work tree, leaves no lock file behind.
  const Outcome typo = tavrin({"index", (holder_.path() / "no-such-dir").string()});
  EXPECT_EQ(typo.code, 1) << describe(typo);
  EXPECT_FALSE(fs::exists(config::index_lockfile("no-such-dir", data())));
  // The temporary directory has a generated name, so the slug the program would have used is
  // computed from it with the same rule.
  EXPECT_FALSE(fs::exists(config::index_lockfile(config::repo_slug(plain.path().filename().string()), data())));

  // A slug the rule rejects.
  const Outcome bad = tavrin({"index", repo_dir_.string(), "--slug", "!!!"});
  // The repository itself is valid, so the slug alone causes the refusal. It is echoed as typed,
  // in quotes.
  EXPECT_EQ(bad.code, 1) << describe(bad);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: invalid repository name '!!!': a slug needs at least one letter or digit\n");

  // Another run holds the build lock.
  {
    // The lock is taken in the test process and met by the child process, so it has to work
    // between processes. It must be given the same data directory as the child's environment, or
    // the two would not be contending for the same lock. `held` lives until the end of the block
    // and so covers the whole run.
    jobs::BuildLock held = jobs::build_lock("sample", jobs::Options{data()});
    const Outcome locked = tavrin({"index", repo_dir_.string()});
    EXPECT_EQ(locked.code, 1) << describe(locked);
    EXPECT_EQ(locked.out, "");
    EXPECT_EQ(locked.err, "error: another index is already running for 'sample'\n");
  }
}

// Both runs use an environment without the SCIP tools. That makes the winner visible twice: in the
// stored `scip_enabled`, and in whether the run complains, silent when off and degraded when on.
TEST_F(CliTest, ScipPairLastOneWinsAndIsPersisted) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  const process::Environment e = env_with_only({"zoekt-git-index"});
  Outcome r = tavrin({"index", repo_dir_.string(), "--scip", "--no-scip"}, e);
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(row("sample").scip_enabled);
  // The same slug is indexed again with the pair reversed, so this also shows that a later
  // explicit choice replaces the stored one.
  r = tavrin({"index", repo_dir_.string(), "--no-scip", "--scip"}, e);
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(row("sample").scip_enabled);
  EXPECT_EQ(row("sample").status, "degraded");  // enabled, but the tools are off PATH
}

TEST_F(CliTest, CtrlCDuringIndexStopsTheRunAndReleasesTheLockAndTheScratchDirectory) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TempDir tmp;  // the run's scratch directory goes below TMPDIR
  TempDir logs;
  // A zoekt indexer that takes its time, so that the interrupt lands inside a running step.
  process::Environment e = env_with_only({});
  const fs::path slow_bin = logs.path() / "bin";
  fs::create_directories(slow_bin);
  {
    // The inner block closes the stream before the script is used. Until then its text may still
    // sit in the buffer, and a file that is open for writing may be refused execution.
    std::ofstream script(slow_bin / "zoekt-git-index");
    // The 60 seconds must stay longer than both the 30-second wait and the 20-second limit below;
    // otherwise the step could end by itself and the test would pass without any interruption.
    script << "#!/bin/sh\nsleep 60\nexec '" << zoekt.string() << "' \"$@\"\n";
  }
  fs::permissions(slow_bin / "zoekt-git-index", fs::perms::owner_all);
  // Put in front, so the slow script is found before an indexer of the same name in the system
  // directories.
  e["PATH"] = slow_bin.string() + ":" + e["PATH"];
  // A private TMPDIR lets the last check demand an empty directory; in the shared one, files of
  // other processes would be in the way.
  e["TMPDIR"] = tmp.path().string();
  process::SpawnOptions options;
  options.env = e;
  options.stdout_append = logs.path() / "out";
  options.stderr_append = logs.path() / "err";
  // Spawned directly because `tavrin()` hands back a finished run, while this test needs a live
  // child to signal. Its output goes to files so that it can be shown if the exit status is wrong.
  process::Child child =
      process::spawn({clitest::tavrin_binary().string(), "index", repo_dir_.string(), "--no-scip"}, options);
  // The held lock is the outside sign that the run is under way. A signal sent earlier could hit
  // the program while it is still starting, which is a different case.
  clitest::wait_until([&] { return jobs::lock_state("sample", jobs::Options{data()}).held; },
                      std::chrono::milliseconds(20'000));
  const auto interrupted_at = std::chrono::steady_clock::now();
  child.send_signal(SIGINT);
  const std::optional<int> status = child.wait_for(std::chrono::milliseconds(30'000));
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, std::chrono::seconds(20)) << "the step was waited out";
  // 130 is the shell convention for a run ended by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(*status, 130) << clitest::read_or_empty(logs.path() / "err");
  EXPECT_FALSE(jobs::lock_state("sample", jobs::Options{data()}).held);
  EXPECT_FALSE(fs::exists(config::index_dir("sample", data()) / "current")) << "an interrupted run published";
  std::vector<std::string> left;
  // Collects the names instead of merely testing for emptiness, so a failure prints what was left
  // behind.
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// --- reindex ----------------------------------------------------------------------------------------

TEST_F(CliTest, ReindexRepeatsThePersistedSettings) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  const process::Environment e = env_with_only({"zoekt-git-index"});
  // The slug is given in mixed case and stored as `py-sample`. `--semantic-include` appears twice
  // because the values add up in the order given, whereas the SCIP pair keeps the last one.
  Outcome r = tavrin({"index", repo_dir_.string(), "--slug", "Py-Sample", "--language", "python",
                      "--semantic-include", "gen/", "--semantic-include", "vendor/keep", "--no-scip",
                      "--no-semantic"},
                     e);
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "indexed py-sample\n");
  // Copied now because `commit()` follows the head and returns another hash after the second
  // commit.
  const std::string first_sha = commit();

  repo_.write("extra.py", "def more():\n    return 2\n");
  repo_.add({"extra.py"});
  repo_.commit("second");
  // Reindex receives a slug and no path, so the path, language override and include list must all
  // come from the stored row. `--no-semantic` is passed again here, while `--no-scip` is left out
  // to test that it was remembered.
  r = tavrin({"reindex", "PY-SAMPLE", "--no-semantic"}, e);
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "indexed py-sample\n");
  EXPECT_EQ(r.err, "");
  const registry::RegisteredRepo stored = row("py-sample");
  EXPECT_EQ(stored.commit_sha, commit());
  // Guards the check above: if the second commit had not moved the head, a reindex that did
  // nothing would also leave the expected hash.
  EXPECT_NE(first_sha, commit());
  EXPECT_EQ(stored.language_override, "python");
  EXPECT_EQ(stored.semantic_include, (std::vector<std::string>{"gen/", "vendor/keep"}));
  EXPECT_FALSE(stored.scip_enabled);  // the persisted choice applies without --scip/--no-scip
  EXPECT_EQ(stored.path, repo_dir_.string());

  // An explicit choice replaces it.
  r = tavrin({"reindex", "py-sample", "--scip"}, e);
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(row("py-sample").scip_enabled);
  // The warning proves that the new choice took effect in this run and was not merely stored,
  // since the SCIP tools are still off PATH.
  EXPECT_THAT(r.err, StartsWith("warning: py-sample: SCIP enrichment unavailable"));
}

TEST_F(CliTest, ReindexOfAnUnknownOrInvalidSlug) {
  Outcome r = tavrin({"reindex", "No-Such"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  // The slug is normalised before the lookup, so the message names `no-such`. An invalid one has
  // no normalised form and is quoted as typed.
  EXPECT_EQ(r.err, "error: no such repo: no-such\n");
  r = tavrin({"reindex", "..."});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err, "error: invalid repository name '...': a slug needs at least one letter or digit\n");
}

// --- list and status without index runs -----------------------------------------------------------

TEST_F(CliTest, ListOfAnEmptyRegistryPrintsNothing) {
  const Outcome r = tavrin({"list"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, ListMarksAndCauses) {
  {
    // Rows are written straight into the registry, which allows states that a real run would not
    // easily leave. `b-degraded` goes in before `a-failed` so that the sorted output cannot be
    // mere insertion order.
    registry::Registry reg(config::registry_path(data()));
    reg.upsert("b-degraded", "/r/b", "python", std::string("abc"), "degraded");
    reg.upsert("a-failed", "/r/a", "java", std::nullopt, "failed",
               registry::UpsertOptions{.status_reason = std::string("zoekt broke")});
    reg.upsert("c-legacy", "/r/c", "typescript", std::string("def"), "search-only");
    reg.upsert("d-partial", "/r/d", "unknown", std::string("0123"), "partial");
    reg.upsert("e-indexing", "/r/e", "swift", std::nullopt, "indexing");
    reg.upsert("f-killed", "/r/f", "swift", std::nullopt, "indexing");
    reg.close();
  }
  // A run holds e-indexing's lock; nobody holds f-killed's, whose run died after marking its row.
  jobs::BuildLock running = jobs::build_lock("e-indexing", {.root = data()});
  const Outcome r = tavrin({"list"});
  EXPECT_EQ(r.code, 0) << describe(r);
  // The sixth field depends on the row: `a-failed` shows its stored reason, `b-degraded` has none
  // and falls back to the word itself, and `c-legacy` and `d-partial` have no field at all.
  // `e-indexing` and `f-killed` are stored with the same status; the held lock alone makes one
  // read as running and the other as interrupted.
  EXPECT_EQ(r.out,
            "a-failed\t\u2717 failed\tjava\t-\t/r/a\tzoekt broke\n"
            "b-degraded\t\u25D0 degraded\tpython\tabc\t/r/b\tdegraded\n"
            "c-legacy\t\u25D0 search-only\ttypescript\tdef\t/r/c\n"
            "d-partial\t\u2713 partial\tunknown\t0123\t/r/d\n"
            "e-indexing\t\u2713 indexing\tswift\t-\t/r/e\n"
            "f-killed\t\u2717 interrupted\tswift\t-\t/r/f\tthe last index run did not finish; nothing is published yet\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, StatusOfUnknownAndInvalidSlugs) {
  Outcome r = tavrin({"status", "Nope"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no such repo: nope\n");
  r = tavrin({"status", "-"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid repository name '-': a slug needs at least one letter or digit\n");
}

TEST_F(CliTest, StatusShowsTheLastTwentyLinesOfStoredOutputEachCutToItsStart) {
  // The 25th line is 200,000 characters long: shown by its start, as every surface shows one.
  const std::string long_line = "line 25 " + std::string(200'000, 'x');
  std::string text;
  for (int i = 1; i <= 24; ++i) text += "line " + std::to_string(i) + "\n";
  text += long_line + "\n";
  {
    registry::Registry reg(config::registry_path(data()));
    // An indexed row that carries a reason, with no SCIP state and no published index behind it,
    // to see which lines status prints when little is known.
    reg.upsert("plain", "/r/p", "python", std::nullopt, "indexed",
               registry::UpsertOptions{.status_reason = std::string("why"), .scip_enabled = false});
    reg.record_failure("broken", "/r/b", "python", registry::ORIGIN_FAILED_HARD, "it broke", text);
    reg.close();
  }
  const registry::RegisteredRepo plain = row("plain");
  Outcome r = tavrin({"status", "plain"});
  EXPECT_EQ(r.code, 0) << describe(r);
  // The stored reason is enough to bring out `origin` and `cause` although the status is
  // `indexed`. No `recovery` line follows, and the missing SCIP state reads `unknown`.
  EXPECT_EQ(r.out, "slug: plain\npath: /r/p\nlanguage: python\nstatus: indexed\ncommit: -\n"
                   "last_indexed: " + timeutil::format_iso(plain.last_indexed) + "\n"
                   "scipEnabled: false\nscipState: unknown\nsemantic: -\n"
                   "origin: -\ncause: why\n");

  r = tavrin({"status", "broken"});
  EXPECT_EQ(r.code, 0) << describe(r);
  std::string tail = "\n";
  // Of 25 stored lines the last 20 are numbers 6 to 25: this loop adds 19 of them and the long
  // line is the twentieth.
  for (int i = 6; i <= 24; ++i) tail += "line " + std::to_string(i) + "\n";
  // The long line is plain ASCII, so cutting by bytes with `substr` gives the same result as
  // cutting by characters. The ellipsis comes on top of the limit.
  tail += long_line.substr(0, failure_text::SHOWN_CHARACTERS) + "\u2026\n";
  tail += "full log: persisted in the registry (status_stderr column)\n";
  EXPECT_THAT(r.out, ::testing::EndsWith(tail));
  EXPECT_THAT(r.out, HasSubstr("\norigin: failed_hard\ncause: it broke\nrecovery: "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("line 5\n")));
}

// --- forget -----------------------------------------------------------------------------------------

TEST_F(CliTest, ForgetRemovesEverythingOfTheSlugItsLockFileAndItsDirectory) {
  REQUIRE_INDEX_TOOLS();
  const Outcome r = tavrin({"index", repo_dir_.string()});
  ASSERT_EQ(r.code, 0) << describe(r);
  // Indexing writes the slug into the repository's own git configuration. Checking it now gives
  // meaning to the later expectation that forget has removed it.
  ASSERT_EQ(repo_.git({"config", "zoekt.name"}), "sample\n");

  const fs::path index_dir = config::index_dir("sample", data());
  const fs::path zoekt = config::zoekt_dir(data());
  ASSERT_TRUE(fs::exists(index_dir / "current"));
  ASSERT_TRUE(fs::exists(zoekt / "sample_v16.00000.zoekt"));
  // What other runs and processes leave: a second shard, the shards of another slug that begins
  // with this one, a stranded temporary shard, the vector table, the Swift cache, the launch
  // record and log, graph rows of this and another repository.
  testing::write_file(zoekt / "sample_v16.00001.zoekt", "x");
  testing::write_file(zoekt / "sample-gateway_v16.00000.zoekt", "x");
  testing::write_file(zoekt / "sample_v16.00000.zoekt.123.tmp", "x");
  // The shard staging directories of a killed run of this slug and of the other slug.
  const pid_t dead = ::fork();
  // The child leaves through `_exit`, which skips exit handlers and destructors; a normal exit
  // from the copied process could run the test program's cleanup a second time.
  if (dead == 0) ::_exit(0);
  // Once the child is reaped, its process id belongs to no running process, so a staging directory
  // named after it counts as abandoned and not as the work of a live run.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const fs::path dead_staging = zoekt / (conductor::shard_staging_prefix("sample", dead) + "a1B2c3");
  const fs::path other_staging = zoekt / (conductor::shard_staging_prefix("sample-gateway", dead) + "a1B2c3");
  testing::write_file(dead_staging / "sample_v16.00000.zoekt", "x");
  testing::write_file(other_staging / "sample-gateway_v16.00000.zoekt", "x");
  testing::write_file(config::lancedb_dir(data()) / "sample.lance" / "table.sqlite", "x");
  testing::write_file(config::lancedb_dir(data()) / "sample-gateway.lance" / "table.sqlite", "x");
  testing::write_file(config::swift_cache_dir("sample", data()) / "cache.bin", "x");
  jobs::write_launch_record("sample", config::index_log("sample", data()), jobs::Options{data()});
  testing::write_file(config::index_log("sample", data()), "log line\n");
  {
    graph::GraphStore store(config::registry_path(data()));
    store.with_connection([](sqlite::Connection& c) {
      // The edge runs from the other repository's package to this one's, so forget has to remove a
      // package that a foreign row still refers to. The ids are assigned by the database, hence
      // the lookup by repository.
      c.exec("INSERT INTO packages(repo, name) VALUES ('sample', 'pip:sample'), ('other', 'pip:other');"
             "INSERT INTO edges(from_package_id, to_package_id) SELECT o.id, s.id FROM packages o, packages s "
             "WHERE o.repo = 'other' AND s.repo = 'sample';");
      return 0;
    });
    store.close();
  }
  const fs::path lock = config::index_lockfile("sample", data());
  // The earlier index run has released its lock but the file remains; without this check its
  // absence after forget would prove nothing.
  ASSERT_TRUE(fs::exists(lock));

  const Outcome f = tavrin({"forget", "Sample"});
  EXPECT_EQ(f.code, 0) << describe(f);
  EXPECT_EQ(f.out, "forgot sample\n");
  EXPECT_EQ(f.err, "");

  EXPECT_FALSE(fs::exists(index_dir));
  EXPECT_FALSE(fs::exists(zoekt / "sample_v16.00000.zoekt"));
  EXPECT_FALSE(fs::exists(zoekt / "sample_v16.00001.zoekt"));
  EXPECT_TRUE(fs::exists(zoekt / "sample-gateway_v16.00000.zoekt"));
  // Although it bears this slug's name, the stranded temporary shard is expected to survive:
  // forget removes finished shards and abandoned staging directories, not this kind of file.
  EXPECT_TRUE(fs::exists(zoekt / "sample_v16.00000.zoekt.123.tmp"));
  EXPECT_FALSE(fs::exists(dead_staging));
  EXPECT_TRUE(fs::exists(other_staging));
  EXPECT_FALSE(fs::exists(config::lancedb_dir(data()) / "sample.lance"));
  EXPECT_TRUE(fs::exists(config::lancedb_dir(data()) / "sample-gateway.lance"));
  EXPECT_FALSE(fs::exists(config::swift_cache_dir("sample", data())));
  EXPECT_FALSE(fs::exists(config::index_launchfile("sample", data())));
  EXPECT_FALSE(fs::exists(config::index_log("sample", data())));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(index_dir.parent_path()));  // the slug's directory above the snapshots
  // One level further up is the directory that the slugs share, so the removal of empty parents
  // has to stop below it.
  EXPECT_TRUE(fs::is_directory(index_dir.parent_path().parent_path()));
  EXPECT_THROW(repo_.git({"config", "zoekt.name"}), std::runtime_error);  // unset: git exits 1
  {
    // Queries the database directly, because both the graph tables and the `repos` table live in
    // the one registry file and forget must clear the slug from each.
    sqlite::ConnectionPtr c = sqlite::Connection::open(config::registry_path(data()));
    const auto count = [&](const std::string& sql) {
      // A query without a result becomes -1, which matches neither expected count, so it cannot
      // pass for an empty table.
      return std::get<int64_t>(c->scalar(sql).value_or(sqlite::Value{int64_t{-1}}));
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM packages WHERE repo = 'sample'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM packages WHERE repo = 'other'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM repos WHERE slug = 'sample'"), 0);
  }
  const Outcome l = tavrin({"list"});
  EXPECT_EQ(l.out, "");

  // Again: the row is gone.
  const Outcome again = tavrin({"forget", "sample"});
  EXPECT_EQ(again.code, 1) << describe(again);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: no such repo: sample\n");
}

TEST_F(CliTest, ForgetOfAnUnknownSlugTouchesNothing) {
  // Files exist for this slug but no registry row does. The row decides: without it forget must
  // refuse before it deletes anything.
  const fs::path index_dir = config::index_dir("ghost", data());
  testing::write_file(index_dir / "current", "index-x-y.db");
  testing::write_file(config::zoekt_dir(data()) / "ghost_v16.00000.zoekt", "x");
  const Outcome r = tavrin({"forget", "ghost"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no such repo: ghost\n");
  EXPECT_TRUE(fs::exists(index_dir / "current"));
  EXPECT_TRUE(fs::exists(config::zoekt_dir(data()) / "ghost_v16.00000.zoekt"));
  // A mistyped slug leaves no lock file of its own either.
  EXPECT_FALSE(fs::exists(config::index_lockfile("ghost", data())));

  const Outcome bad = tavrin({"forget", "?"});
  EXPECT_EQ(bad.code, 1) << describe(bad);
  EXPECT_EQ(bad.err, "error: invalid repository name '?': a slug needs at least one letter or digit\n");
}

TEST_F(CliTest, ForgetWhileTheBuildLockIsHeld) {
  {
    registry::Registry reg(config::registry_path(data()));
    reg.upsert("held", repo_dir_.string(), "python", std::nullopt, "indexing");
    reg.close();
  }
  const fs::path index_dir = config::index_dir("held", data());
  testing::write_file(index_dir / "current", "index-x-y.db");
  // The lock is held by the test process, so the child must give up with an error and leave
  // `current` in place; deleting under a running index would pull the files from beneath it.
  jobs::BuildLock lock = jobs::build_lock("held", jobs::Options{data()});
  const Outcome r = tavrin({"forget", "held"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: another index is already running for 'held'\n");
  EXPECT_TRUE(fs::exists(index_dir / "current"));
  lock.release();
  // A row whose repository is gone still forgets (the unpin's failure is ignored).
  {
    registry::Registry reg(config::registry_path(data()));
    // The path was never created, so git cannot be run there to unset `zoekt.name`; the forget
    // must complete regardless.
    reg.upsert("gone", (holder_.path() / "vanished").string(), "python", std::nullopt, "failed");
    reg.close();
  }
  const Outcome g = tavrin({"forget", "gone"});
  EXPECT_EQ(g.code, 0) << describe(g);
  EXPECT_EQ(g.out, "forgot gone\n");
}

// --- the parser as a user meets it ----------------------------------------------------------------

TEST_F(CliTest, RemovedOptionsExitTwo) {
  process::Environment e = env();
  // Setting this variable makes other commands print a note. Here standard error must equal the
  // error alone, so a removed option ends the run without that note.
  e["TAVRIN_FALLBACK_SEARCH_ONLY"] = "1";
  Outcome r = tavrin({"--search-only"}, e);
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --search-only was removed \u2014 use --no-scip (the syntax baseline is always "
                   "indexed; SCIP is optional enrichment)\n");

  // The value after the equals sign must not be repeated in the message; the exact comparison
  // would fail if it were.
  r = tavrin({"index", repo_dir_.string(), "--fallback-search-only=secret-value"});
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_EQ(r.err, "error: --fallback-search-only was removed \u2014 use --scip (SCIP failures degrade to "
                   "exit-0 degraded automatically)\n");

  // With two removed options the first on the command line is the one reported, and a single error
  // is printed.
  r = tavrin({"index", repo_dir_.string(), "--no-fallback-search-only", "--search-only"});
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_EQ(r.err, "error: --no-fallback-search-only was removed \u2014 use --scip (SCIP retries "
                   "automatically on the next explicit run)\n");

  // The double dash normally ends option parsing, yet the removed name is still recognised after
  // it and not taken for a path.
  r = tavrin({"index", "--", "--search-only"});
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_THAT(r.err, StartsWith("error: --search-only was removed"));

  // Merely beginning with a removed name: an unknown option, a usage error.
  r = tavrin({"index", repo_dir_.string(), "--search-only-please"});
  EXPECT_EQ(r.code, 2) << describe(r);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("was removed")));
  // Covers all the runs above: each was rejected before a registry was created in the data
  // directory.
  EXPECT_FALSE(fs::exists(config::registry_path(data())));
}

TEST_F(CliTest, RemovedEnvironmentVariableOnlyPrintsANote) {
  process::Environment e = env();
  // Set but empty: the note depends on the variable being present, not on its value.
  e["TAVRIN_FALLBACK_SEARCH_ONLY"] = "";
  const Outcome r = tavrin({"list"}, e);
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "note: TAVRIN_FALLBACK_SEARCH_ONLY is no longer read \u2014 use --scip/--no-scip "
                   "(persisted per repo) instead\n");
}

TEST_F(CliTest, HelpOnStandardOutputExitsZero) {
  Outcome r = tavrin({"--help"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("index a repo"));
  EXPECT_THAT(r.out, HasSubstr("watch a repo and debounce-reindex on change"));
  r = tavrin({"watch", "--help"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("quiet-period seconds (default: 5.0)"));
  EXPECT_THAT(r.out, HasSubstr("--scip,--no-scip"));
  EXPECT_EQ(r.err, "");
  // The semantic flags name what they depend on, and how to install it.
  r = tavrin({"index", "--help"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("build the semantic (vector) index when the embedding model is installed (run "
                               "`tavrin index <path> --semantic` in a terminal and accept the semantic offer"));
  EXPECT_THAT(r.out, HasSubstr("skip the semantic stage even when the embedding model is installed"));
  // The languages on offer say what they need: Kotlin goes through the Java indexer, Swift needs Xcode.
  EXPECT_THAT(r.out, HasSubstr("java covers Kotlin too"));
  EXPECT_THAT(r.out, HasSubstr("swift needs scip-swift and Xcode, so macOS only"));
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  // The semantic pair is rejected in either order, tried once with `index` and once with `watch`,
  // unlike the SCIP pair, where the last option wins. The empty list is the program started with
  // no command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"status"},
           {"nonsense"},
           {"list", "--scip"},
           {"index", repo_dir_.string(), "--language", "cobol"},
           {"index", repo_dir_.string(), "--semantic", "--no-semantic"},
           {"watch", repo_dir_.string(), "--no-semantic", "--semantic"},
           {"watch", repo_dir_.string(), "--debounce", "later"}}) {
    const Outcome r = tavrin(args);
    // Prints the arguments because the cases share this one assertion, and the line number alone
    // would not tell which of them failed.
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("error: "));
  }
  // Argument errors must be found before the data directory is touched, so even the cases with a
  // valid repository path leave no registry behind.
  EXPECT_FALSE(fs::exists(config::registry_path(data())));
}

}  // namespace
}  // namespace tavrin
