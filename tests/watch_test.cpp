// The watch module (ignored paths, debouncer) in-process, and `tavrin watch` as
// a user runs it: one reindex per burst of edits, ignored directories ignored, a clean stop on
// SIGINT.
#include "tavrin/watch.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conductor/cli_harness.h"
#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/process.h"

namespace tavrin::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clitest::count_of;
using clitest::wait_until;
using testing::TempDir;
using ::testing::HasSubstr;

// --- should_ignore_path ------------------------------------------------------------------------

TEST(ShouldIgnorePath, MatchesWholeComponents) {
  // A name counts wherever it stands in the path, first, last or in the middle, and with or
  // without a leading slash.
  EXPECT_TRUE(should_ignore_path("src/node_modules/x.js"));
  EXPECT_TRUE(should_ignore_path("a/.git/index"));
  EXPECT_TRUE(should_ignore_path("/home/u/r/build"));
  EXPECT_TRUE(should_ignore_path("build"));
  EXPECT_TRUE(should_ignore_path("x/DerivedData/y"));
  EXPECT_TRUE(should_ignore_path(".swiftpm"));
  // Near misses stay watched: a longer name that begins or ends with an ignored one does not
  // match, and the comparison is case-sensitive, so Build passes while build does not.
  EXPECT_FALSE(should_ignore_path("src/builder.py"));
  EXPECT_FALSE(should_ignore_path("Build/x"));
  // Splitting these on slashes can leave empty components, which must not match.
  EXPECT_FALSE(should_ignore_path("a//b"));
  EXPECT_FALSE(should_ignore_path(""));
  EXPECT_FALSE(should_ignore_path("my.git/x"));
  EXPECT_FALSE(should_ignore_path("node_modules2/x"));
  EXPECT_FALSE(should_ignore_path("/"));
}

// --- Debouncer ---------------------------------------------------------------------------------

struct FakeClock {
  // Seconds, set by hand in each test, so no test has to sleep and time can even go backwards.
  double now = 0;
  // Counts the calls of the clock function, for the test that checks how often the debouncer reads
  // it.
  int reads = 0;
  // The returned function holds a pointer to this object, so the FakeClock has to outlive the
  // Debouncer. The tests declare it first for that reason.
  Debouncer::Clock fn() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

// Elapsed time alone is no reason to fire: even at 100, far beyond the delay of 1, nothing is
// pending without a notify.
TEST(Debouncer, PollBeforeNotifyDoesNothing) {
  FakeClock clock;
  int fired = 0;
  Debouncer d(1.0, [&] { ++fired; }, clock.fn());
  EXPECT_FALSE(d.poll());
  clock.now = 100;
  EXPECT_FALSE(d.poll());
  EXPECT_EQ(fired, 0);
}

TEST(Debouncer, FiresOnceAfterTheQuietPeriod) {
  FakeClock clock;
  int fired = 0;
  Debouncer d(2.0, [&] { ++fired; }, clock.fn());
  d.notify();
  clock.now = 1.0;
  EXPECT_FALSE(d.poll());
  // The limit is inclusive: notified at 0 with a delay of 2, the poll at exactly 2.0 fires. That
  // poll also uses up the burst, so the ones at 10.0 return false.
  clock.now = 2.0;
  EXPECT_TRUE(d.poll());
  EXPECT_EQ(fired, 1);
  clock.now = 10.0;
  EXPECT_FALSE(d.poll());
  EXPECT_FALSE(d.poll());
  EXPECT_EQ(fired, 1);
}

TEST(Debouncer, QuietPeriodIsMeasuredFromTheLastNotify) {
  FakeClock clock;
  int fired = 0;
  Debouncer d(5.0, [&] { ++fired; }, clock.fn());
  d.notify();
  clock.now = 3.0;
  d.notify();
  // Six seconds after the first notify but only three after the second, so the delay of 5 has not
  // passed. It does at 8.0, which is 3.0 + 5.0.
  clock.now = 6.0;
  EXPECT_FALSE(d.poll());
  clock.now = 8.0;
  EXPECT_TRUE(d.poll());
  EXPECT_EQ(fired, 1);
}

TEST(Debouncer, ZeroDelayFiresAtTheFirstPoll) {
  FakeClock clock;
  int fired = 0;
  Debouncer d(0.0, [&] { ++fired; }, clock.fn());
  d.notify();
  EXPECT_TRUE(d.poll());
  EXPECT_EQ(fired, 1);
}

// The firing at 6.0 covers a notify whose reading is not later than 6.0. The one at 5.0 therefore
// leaves nothing pending, and the poll at 9.0 stays false although four seconds have gone by. The
// notify at 9.5 is past 6.0 and fires at 10.5.
TEST(Debouncer, ANotifyAtTheFiredReadingStartsNoBurst) {
  FakeClock clock;
  int fired = 0;
  Debouncer d(1.0, [&] { ++fired; }, clock.fn());
  clock.now = 5.0;
  d.notify();
  clock.now = 6.0;
  EXPECT_TRUE(d.poll());
  clock.now = 5.0;  // a clock that has not advanced past the fired reading
  d.notify();
  clock.now = 9.0;
  EXPECT_FALSE(d.poll());
  clock.now = 9.5;
  d.notify();  // a new burst
  clock.now = 10.5;
  EXPECT_TRUE(d.poll());
  EXPECT_EQ(fired, 2);
}

// The burst is spent even when the action throws: the exception leaves poll, and the next poll at
// the same time returns false. Only another notify brings a second call.
TEST(Debouncer, AnActionThatThrowsIsNotRetried) {
  FakeClock clock;
  int calls = 0;
  Debouncer d(0.5, [&] {
    ++calls;
    throw std::runtime_error("boom");
  }, clock.fn());
  d.notify();
  clock.now = 1.0;
  EXPECT_THROW(d.poll(), std::runtime_error);
  EXPECT_FALSE(d.poll());
  EXPECT_EQ(calls, 1);
  d.notify();
  clock.now = 2.0;
  EXPECT_THROW(d.poll(), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

TEST(Debouncer, TheGivenClockDrivesEveryDecision) {
  FakeClock clock;
  Debouncer d(1.0, [] {}, clock.fn());
  d.notify();
  d.poll();
  // One reading for the notify and one for the poll. A reading in the constructor, or a second one
  // inside poll, would change the count.
  EXPECT_EQ(clock.reads, 2);
}

// --- `tavrin watch` as a user runs it -----------------------------------------------------------

// A `tavrin watch` child with its output in files.
class WatchProcess {
 public:
  // Returns as soon as the child is spawned, so a test must wait for the watching line before it
  // relies on the watcher. Output goes to files because the tests read it repeatedly while the
  // child is still running.
  WatchProcess(const std::vector<std::string>& args, const process::Environment& env, const fs::path& logs)
      : out_(logs / "watch.out"), err_(logs / "watch.err") {
    std::vector<std::string> argv = {clitest::tavrin_binary().string(), "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::SpawnOptions options;
    options.env = env;
    options.stdout_append = out_;
    options.stderr_append = err_;
    child_ = process::spawn(argv, options);
  }
  // A failed ASSERT leaves the test early with the watcher still running. Killing it and then
  // waiting for it keeps it from outliving the test and its temporary directories, which are
  // declared before this object.
  ~WatchProcess() {
    if (!child_.poll()) {
      child_.kill();
      child_.wait();
    }
  }
  std::string out() const { return clitest::read_or_empty(out_); }
  // Standard error, less the semantic stage's line for an embedding model that is not installed and
  // the runs' progress lines.
  std::string err() const {
    // The filters work on a whole Outcome, so the text is wrapped in one with a placeholder code
    // and empty output, and only its err is taken back.
    return clitest::without_progress_lines(clitest::without_model_missing_line({0, "", clitest::read_or_empty(err_)})).err;
  }
  process::Child& child() { return child_; }
  std::string describe() const { return "--- stdout:\n" + out() + "--- stderr:\n" + err(); }

 private:
  fs::path out_;
  fs::path err_;
  process::Child child_;
};

// The part common to every announcement. Counting it alone counts the reindexes begun for any
// slug; with the slug and " ...\n" added it matches one full line.
const std::string CHANGE = "[watch] change detected, reindexing ";

TEST(WatchCommand, OneReindexPerBurstIgnoredDirectoriesAndCleanStop) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TempDir data;
  TempDir logs;
  TempDir holder;
  // The repository lives below a directory named like an ignored one: it is still watched.
  const fs::path repo_dir = fs::canonical(holder.path()) / "build" / "watched-repo";
  testing::GitRepo repo(repo_dir);
  repo.write("main.py", "def main():\n    return 1\n");
  repo.write("node_modules/dep/index.js", "module.exports = 1;\n");
  repo.add({"main.py"});
  repo.commit("first");

  WatchProcess w({repo_dir.string(), "--debounce", "1", "--no-scip", "--no-semantic"},
                 clitest::cli_env(data.path()), logs.path());
  // The slug comes from the last path component, and the debounce given as 1 is printed as 1.0.
  const std::string started = "[watch] watching " + repo_dir.string() +
                              " (slug=watched-repo, debounce=1.0s) — Ctrl+C to stop\n";
  ASSERT_TRUE(wait_until([&] { return w.out().find(started) != std::string::npos; }, 10s)) << w.describe();
  // Starting does not reindex.
  std::this_thread::sleep_for(1200ms);
  // The sleep outlasts the quiet period of one second, so a reindex caused by starting would have
  // been announced by now.
  EXPECT_EQ(count_of(w.out(), CHANGE), 0u) << w.describe();

  // A burst of edits less than the quiet period apart: one reindex.
  for (int i = 0; i < 5; ++i) {
    // Writes 2 to 6 in turn, so every edit differs from the committed 1 and from the one before.
    repo.write("main.py", "def main():\n    return " + std::to_string(i + 2) + "\n");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wait_until([&] { return w.out().find("[watch] watched-repo reindexed\n") != std::string::npos; },
                         120s))
      << w.describe();
  std::this_thread::sleep_for(2s);
  // The two seconds after the finished run give a second reindex time to show, whether from a late
  // edit or from files the run itself wrote.
  EXPECT_EQ(count_of(w.out(), CHANGE + "watched-repo ...\n"), 1u) << w.describe();
  EXPECT_EQ(w.err(), "") << w.describe();

  // Edits below ignored directories and directory creation do not count; neither does the run's
  // own pin of zoekt.name in .git/config.
  repo.write("node_modules/dep/index.js", "module.exports = 2;\n");
  // Here pkg is new as well, so this covers a directory being created and an ignored name further
  // down.
  repo.write("pkg/build/gen.py", "x = 1\n");
  repo.write("__pycache__/main.cpython-311.pyc", "junk");
  repo.git({"config", "some.key", "value"});
  fs::create_directories(repo_dir / "empty-dir");
  std::this_thread::sleep_for(2500ms);
  // Still the one from the burst, after a wait of two and a half quiet periods.
  EXPECT_EQ(count_of(w.out(), CHANGE), 1u) << w.describe();

  // SIGINT ends the command with 0 and prints nothing more.
  const std::string before = w.out();
  w.child().send_signal(SIGINT);
  // No value means the child was still running after ten seconds, which has to be ruled out before
  // the status is read.
  const auto status = w.child().wait_for(10s);
  ASSERT_TRUE(status.has_value()) << w.describe();
  EXPECT_EQ(*status, 0) << w.describe();
  EXPECT_EQ(w.out(), before);
  EXPECT_EQ(w.err(), "");
}

// A directory outside git makes the reindex fail without any broken fixture, and a debounce of 0
// leaves no quiet period to wait for.
TEST(WatchCommand, AFailedReindexIsReportedAndWatchingGoesOn) {
  TempDir data;
  TempDir logs;
  TempDir plain;  // not a git repository
  const fs::path dir = fs::canonical(plain.path()) / "notgit";
  fs::create_directories(dir);
  WatchProcess w({dir.string(), "--debounce", "0"}, clitest::cli_env(data.path()), logs.path());
  ASSERT_TRUE(wait_until([&] { return w.out().find("[watch] watching ") != std::string::npos; }, 10s))
      << w.describe();
  EXPECT_THAT(w.out(), HasSubstr("(slug=notgit, debounce=0.0s)"));
  testing::write_file(dir / "a.txt", "1");
  // The announcement goes to standard output and the failure to standard error, so each is looked
  // for in its own stream.
  ASSERT_TRUE(wait_until([&] { return w.err().find("[watch] reindex failed: ") != std::string::npos; }, 30s))
      << w.describe();
  EXPECT_EQ(count_of(w.out(), CHANGE + "notgit ...\n"), 1u);
  // Still watching: another change gives another attempt.
  testing::write_file(dir / "b.txt", "1");
  ASSERT_TRUE(wait_until([&] { return count_of(w.out(), CHANGE) == 2u; }, 30s)) << w.describe();
  w.child().send_signal(SIGINT);
  const auto status = w.child().wait_for(10s);
  ASSERT_TRUE(status.has_value());
  // Failed reindexes do not change the exit code: a stop by SIGINT still gives 0.
  EXPECT_EQ(*status, 0);
}

// The slug has only dashes, so nothing usable is left. Empty output shows that the command ended
// before it announced any watching.
TEST(WatchCommand, InvalidSlugIsRefused) {
  TempDir data;
  TempDir dir;
  const clitest::Outcome r =
      clitest::run_tavrin({"watch", dir.path().string(), "--slug", "---"}, clitest::cli_env(data.path()));
  EXPECT_EQ(r.code, 1) << clitest::describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid repository name '---': a slug needs at least one letter or digit\n");
}

TEST(WatchCommand, AMissingPathEndsWithAnError) {
  TempDir data;
  TempDir dir;
  const clitest::Outcome r =
      clitest::run_tavrin({"watch", (dir.path() / "gone").string()}, clitest::cli_env(data.path()));
  EXPECT_EQ(r.code, 1) << clitest::describe(r);
  EXPECT_EQ(r.out, "");
  // Only the start is compared, since what follows may depend on the temporary path.
  EXPECT_THAT(r.err, ::testing::StartsWith("error: [Errno 2] No such file or directory"));
}

}  // namespace
}  // namespace tavrin::watch
