/*
 * Tests the bookkeeping around index runs in a scratch directory: a lock file that admits one run
 * per slug, a JSON record written when a run is launched, and the state derived from both together
 * with a child process and the registry's status. Threads and forked children play the competing
 * runs and probes, with pipes to fix the order where it matters. For the derived state a held lock
 * decides first, then a launch record newer than the registry row, and last the row itself.
 */
#include "tavrin/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "support/registry_scratch.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"

namespace tavrin::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using regtest::ScratchDir;

// A forked child that the test reaps itself; killed and reaped on destruction.
class Forked : public Reapable {
 public:
  // Takes over the child: from here on this object is the one that reaps it.
  explicit Forked(pid_t pid) : pid_(pid) {}
  ~Forked() override {
    // Once a child is reaped its pid can be given to another process, so only a child without a
    // stored status may be killed.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      // This wait can block only briefly, since SIGKILL can be neither caught nor ignored.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const override { return pid_; }
  // Empty while the child runs, then its exit code, or the negated signal number if a signal ended
  // it: a child killed by SIGKILL gives -9.
  std::optional<int> poll() override {
    // Counted before the early return, so that a count of 0 proves nobody asked.
    ++polls;
    // A child can be reaped only once, so later calls must answer from the stored status.
    if (status_) return status_;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_;
  }
  // Polls each millisecond without a time limit, so the child must be sure to end or to have been
  // killed.
  int wait() {
    while (!poll()) std::this_thread::sleep_for(1ms);
    return *status_;
  }
  int polls = 0;

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Forks a child that runs `body` and exits with its result (never returns in the child).
template <class F>
pid_t fork_child(F body) {
  // Returns the pid in the parent, or -1 if the fork failed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      // An exception must not leave this block, or the child would unwind into the test framework
      // and run on as a second copy of the test program. Leaving by _exit likewise skips
      // destructors and exit handlers, such as those that clean up the parent's scratch directory.
      code = 98;
    }
    ::_exit(code);
  }
  return pid;
}

// Each test gets a new fixture and so a scratch directory of its own.
class JobsTest : public ::testing::Test {
 protected:
  // Has to stay above `where`, because members are initialised in the order of declaration and
  // `where` takes its root from here.
  ScratchDir dir;
  Options where{.root = dir.path()};
  fs::path lockfile() const { return config::index_lockfile("demo", dir.path()); }
};

// ---- build lock ---------------------------------------------------------------------------------

TEST_F(JobsTest, TakingTheLockCreatesTheDirectoryChainAndWritesThePid) {
  // Shows that the directory is missing beforehand, so that the lock must be what creates it.
  ASSERT_FALSE(fs::exists(dir / "runs"));
  {
    auto lock = build_lock("demo", where);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(regtest::get_file(lockfile()), std::to_string(::getpid()));
    // Only the owner's read and write bits are required; the others are left open.
    EXPECT_EQ(regtest::file_mode(lockfile()) & 0600, 0600u);
    const auto probe = lock_state("demo", where);
    EXPECT_TRUE(probe.held);
    EXPECT_EQ(probe.pid, ::getpid());
  }
  // The file outlives the lock and keeps the old pid, but a probe must not report that pid once
  // nobody holds the lock.
  EXPECT_EQ(lock_state("demo", where), (LockProbe{.held = false, .pid = std::nullopt}));
  EXPECT_EQ(regtest::get_file(lockfile()), std::to_string(::getpid()));
}

TEST_F(JobsTest, AProbeCreatesNothing) {
  EXPECT_EQ(lock_state("demo", where), LockProbe{});
  EXPECT_FALSE(fs::exists(dir / "runs"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A lock file without its gate (left by a run of a release that had none): the probe reads it
  // and leaves the directory as it was.
  { auto finished = build_lock("demo", where); }
  fs::remove(config::index_lock_gate("demo", dir.path()));
  EXPECT_EQ(lock_state("demo", where), LockProbe{});
  // One entry is left, the lock file. A probe that created the gate again would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "runs"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(config::index_lock_gate("demo", dir.path())));
}

TEST_F(JobsTest, ASecondEntryInTheSameProcessFailsAndTruncatesNothing) {
  auto lock = build_lock("demo", where);
  // Puts in text that build_lock would not write, so a failed attempt that truncated the file or
  // wrote its own pid would show.
  regtest::put_file(lockfile(), "4242");  // the file as another holder left it
  const auto started = std::chrono::steady_clock::now();
  try {
    auto second = build_lock("demo", where);
    ADD_FAILURE() << "took a held lock";
  } catch (const BuildLockHeld& e) {
    EXPECT_STREQ(e.what(), "another index is already running for 'demo'");
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const OSError& cause) {
      // The cause tells a lock that is taken from other failures of the file operations.
      EXPECT_EQ(cause.error_number(), EWOULDBLOCK);
    }
  }
  // An attempt may retry for a short while, but it must not wait for the holder to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(regtest::get_file(lockfile()), "4242");
  EXPECT_TRUE(lock.held());
}

TEST_F(JobsTest, TheLockIsReleasedWhenTheScopeEndsByAnException) {
  try {
    auto lock = build_lock("demo", where);
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stage failed");
  }
  // Unwinding destroyed the lock object, and that alone has to release it; the file itself stays.
  EXPECT_FALSE(lock_state("demo", where).held);
  EXPECT_TRUE(fs::exists(lockfile()));
}

TEST_F(JobsTest, TwoSlugsLockIndependently) {
  auto a = build_lock("alpha", where);
  auto b = build_lock("beta", where);
  EXPECT_TRUE(lock_state("alpha", where).held);
  EXPECT_TRUE(lock_state("beta", where).held);
  // A slug that was never locked stays free beside two held ones.
  EXPECT_FALSE(lock_state("gamma", where).held);
}

TEST_F(JobsTest, AMomentaryHolderIsWaitedOut) {
  // Another descriptor holds the lock for a few milliseconds, as a status probe does.
  fs::create_directories(lockfile().parent_path());
  // A flock belongs to the open file, not to the process, so this separate open conflicts with
  // build_lock although both are in one process.
  const int fd = ::open(lockfile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::jthread releaser([fd] {
    std::this_thread::sleep_for(5ms);
    ::flock(fd, LOCK_UN);
  });
  EXPECT_NO_THROW({ auto lock = build_lock("demo", where); });
  // Joined before the descriptor is closed, so the thread cannot unlock a number that is closed or
  // already reused.
  releaser.join();
  ::close(fd);
}

TEST_F(JobsTest, ASecondProcessFailsAtOnceAndTheKilledHolderFreesTheLock) {
  // The child writes a byte to this pipe once it has the lock, so the parent does not depend on
  // timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = fork_child([&] {
    ::close(ready[0]);
    auto lock = build_lock("demo", where);
    const char ok = 'k';
    if (::write(ready[1], &ok, 1) != 1) return 2;
    // Keeps `lock` in scope until the signal arrives, so only the death of the process can release
    // it.
    for (;;) ::pause();
  });
  ASSERT_GT(holder, 0);
  // Set up before the next assertion, so the child is killed and reaped even if the test returns
  // early.
  Forked child(holder);
  ::close(ready[1]);
  char got = 0;
  // Gives 1 only after the child took the lock. If the child fails before that, the read gives 0,
  // because the parent has closed its own copy of the write end.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);

  const auto started = std::chrono::steady_clock::now();
  try {
    auto lock = build_lock("demo", where);
    ADD_FAILURE() << "took the lock another process holds";
  } catch (const BuildLockHeld& e) {
    EXPECT_STREQ(e.what(), "another index is already running for 'demo'");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // Still the holder's pid: the refused attempt has not written its own.
  EXPECT_EQ(regtest::get_file(lockfile()), std::to_string(holder));
  EXPECT_EQ(lock_state("demo", where), (LockProbe{.held = true, .pid = holder}));

  ::kill(holder, SIGKILL);
  // The kernel drops the lock when the dying process closes its files, so the probe must wait
  // until the child is really gone.
  child.wait();
  EXPECT_EQ(lock_state("demo", where), LockProbe{});
  auto lock = build_lock("demo", where);
  EXPECT_EQ(regtest::get_file(lockfile()), std::to_string(::getpid()));
}

// Whether process `pid` has an open descriptor on `path`.
bool has_open(pid_t pid, const fs::path& path) {
  // Each entry here is a symbolic link to the file that the descriptor has open.
  const fs::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With an error code a missing directory gives an empty listing instead of an exception, and the
  // answer is then false.
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    // A descriptor may close during the listing; its link then reads as an empty path, which does
    // not match.
    if (fs::read_symlink(entry.path(), link_ec) == path) return true;
  }
  return false;
}

TEST_F(JobsTest, AChildProgramNeverInheritsTheLock) {
  auto lock = build_lock("demo", where);
  int ready[2];
  // Both ends close on exec, so the shell keeps only descriptor 9, the copy made by dup2, which
  // does not inherit that flag.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The shell reports on a descriptor kept open on purpose, then waits.
    ::dup2(ready[1], 9);
    ::execl("/bin/sh", "sh", "-c", "echo ready >&9; exec sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  Forked child(pid);
  ::close(ready[1]);
  char buffer[8];
  // The byte comes from the shell, so exec has happened by now. Before it, the forked copy would
  // still have the lock file open and the check below would prove nothing.
  ASSERT_GT(::read(ready[0], buffer, sizeof buffer), 0);
  ::close(ready[0]);

  EXPECT_FALSE(has_open(pid, lockfile()));
  lock.release();
  // The child lives on, and the lock is free.
  EXPECT_FALSE(child.poll());
  EXPECT_EQ(lock_state("demo", where), LockProbe{});
  EXPECT_NO_THROW({ auto again = build_lock("demo", where); });
}

// How many descriptors of this process are open on `path`.
int open_count(const fs::path& path) {
  // Counts this process's descriptors, so while one thread holds the lock a second one shows that
  // another thread has opened the file too.
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == path) ++n;
  }
  return n;
}

// Removal takes the file but leaves its directory, and the lock object counts as released although
// it is still in scope.
TEST_F(JobsTest, TheHolderRemovesTheLockFileAndTheNextTakesAFreshOne) {
  {
    auto lock = build_lock("demo", where);
    lock.release_and_remove();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(fs::exists(lockfile()));
    EXPECT_TRUE(fs::is_directory(lockfile().parent_path()));
  }
  EXPECT_EQ(lock_state("demo", where), LockProbe{});
  auto again = build_lock("demo", where);
  EXPECT_EQ(regtest::get_file(lockfile()), std::to_string(::getpid()));
  EXPECT_TRUE(lock_state("demo", where).held);
}

// A run that opened the lock file while the holder still had it, and gets the lock after the holder
// removed the file, holds a lock on a file nobody else can find: it must open the path again, so
// that it and the next run exclude each other. The window is the few milliseconds in which a lock
// attempt retries; the holder removes the file as soon as the waiting run has it open.
TEST_F(JobsTest, ALockTakenOnARemovedFileIsTakenAgainOnThePath) {
  bool interleaved = false;
  // The overlap wanted here depends on timing, so up to 50 rounds are tried until one hits it.
  for (int attempt = 0; attempt < 50 && !interleaved; ++attempt) {
    // Declared inside the loop, so both locks of a round are gone before the next round starts.
    std::optional<BuildLock> holder(build_lock("demo", where));
    std::optional<BuildLock> waiter;
    std::atomic<bool> refused{false};
    std::jthread waiting([&] {
      try {
        waiter.emplace(build_lock("demo", where));
      } catch (const BuildLockHeld&) {
        refused = true;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_count(lockfile()) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    holder->release_and_remove();
    // The join also makes it safe to read `waiter`, which the other thread fills.
    waiting.join();
    if (refused) continue;  // the waiter gave up before the file went: try again
    interleaved = true;
    ASSERT_TRUE(waiter && waiter->held());
    // The holder removed the file, so its presence shows that the waiter took its lock on a new
    // file at the path and not on the deleted one.
    ASSERT_TRUE(fs::exists(lockfile()));
    EXPECT_EQ(regtest::get_file(lockfile()), std::to_string(::getpid()));
    EXPECT_TRUE(lock_state("demo", where).held);
    // If the waiter held the deleted file, this third attempt would find the path free and
    // succeed.
    EXPECT_THROW({ auto third = build_lock("demo", where); }, BuildLockHeld);
  }
  // Reports a skip instead of a pass, because the case was not exercised.
  if (!interleaved) GTEST_SKIP() << "the removal never fell inside the waiting run's retries";
}

// Status readers probe the lock of a repository nothing is indexing from many threads and processes
// at once (dashboard clients, MCP servers): none may read another probe as a run in flight, and a
// run that starts among them still gets its lock.
TEST_F(JobsTest, ConcurrentProbesNeverSeeEachOtherAndNeverStopARun) {
  { auto finished = build_lock("demo", where); }  // a long-finished run left its pid behind
  // 31 threads and a second process probe 400 times each while `meanwhile` runs; the number of
  // probes that saw a holder.
  auto probe_crowd = [&](const std::function<void()>& meanwhile) {
    auto probe_loop = [&] {
      int seen = 0;
      for (int i = 0; i < 400; ++i) seen += lock_state("demo", where).held ? 1 : 0;
      return seen;
    };
    // Holds the child back until the threads exist. The fork comes before they are started, so the
    // child does not copy a process with other threads in the middle of something.
    int start[2];
    if (::pipe(start) != 0) return -1;
    const pid_t other = fork_child([&] {
      ::close(start[1]);
      char c = 0;
      if (::read(start[0], &c, 1) != 1) return 97;
      // An exit status has eight bits, so a count of 256 would read as 0. The cap at 90 avoids
      // that and stays clear of 97 and 98, which mean that the child itself failed.
      return std::min(probe_loop(), 90);
    });
    Forked process(other);
    ::close(start[0]);
    std::atomic<bool> go{false};
    std::atomic<int> seen{0};
    std::vector<std::jthread> probers;
    for (int t = 0; t < 31; ++t) {
      probers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        seen += probe_loop();
      });
    }
    // Lets the threads go together, so that the probes overlap as much as possible.
    go = true;
    if (::write(start[1], "g", 1) != 1) return -1;
    ::close(start[1]);
    meanwhile();
    for (auto& prober : probers) prober.join();
    // Adds the child's exit code to the threads' count, so a child that failed also makes the sum
    // differ from 0.
    return seen + process.wait();
  };
  EXPECT_EQ(probe_crowd([] {}), 0);

  int refused_runs = 0;
  // The sum is dropped this time: probes may rightly see the runs that take the lock in between.
  probe_crowd([&] {
    for (int run = 0; run < 50; ++run) {
      try {
        auto lock = build_lock("demo", where);
      } catch (const BuildLockHeld&) {
        // Each lock is released at the end of its try block, so a refusal could only come from a
        // probe mistaken for a run.
        ++refused_runs;
      }
    }
  });
  EXPECT_EQ(refused_runs, 0);
}

TEST_F(JobsTest, ThePidIsReadFromTheFirst32Bytes) {
  auto lock = build_lock("demo", where);
  // Blanks around the number and a plus sign are accepted, while other text gives no pid. With 31
  // spaces in front only the "1" of 12345 falls within the 32 bytes, so the pid is 1; with 32
  // spaces no digit does.
  struct Case {
    std::string content;
    std::optional<int64_t> pid;
  };
  const Case cases[] = {
      {" \t815\n", 815},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"12 34", std::nullopt},
      {"+7", 7},
      {std::string(31, ' ') + "12345", 1},
      {std::string(32, ' ') + "12345", std::nullopt},
  };
  for (const auto& c : cases) {
    regtest::put_file(lockfile(), c.content);
    // The lock counts as held in each case: unusable content costs the pid, not the answer.
    EXPECT_EQ(lock_state("demo", where), (LockProbe{.held = true, .pid = c.pid})) << c.content;
  }
}

TEST_F(JobsTest, ALockFileThatCannotBeOpenedReadsAsFree) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  auto lock = build_lock("demo", where);
  fs::permissions(lockfile(), fs::perms::owner_read);
  // `lock` is still held here, so this shows that a probe that cannot open the file answers free
  // and does not throw.
  EXPECT_EQ(lock_state("demo", where), LockProbe{});
}

TEST_F(JobsTest, AnUnnormalisedSlugIsRefused) {
  EXPECT_THROW({ auto lock = build_lock("../escape", where); }, ValueError);
  EXPECT_THROW(lock_state("a/b", where), ValueError);
  // The slug becomes part of a path, so it has to be refused before anything is created from it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- launch records -----------------------------------------------------------------------------

std::vector<std::string> entries(const fs::path& d) {
  // Sorted because directory order is unspecified; a directory that is missing gives an empty
  // list.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(JobsTest, ALaunchRecordHasItsExactBytes) {
  const auto before = timeutil::now();
  write_launch_record("demo", "/tmp/l\xc3\xb6gs/\xf0\x9f\x98\x80.log", where);
  const fs::path file = config::index_launchfile("demo", dir.path());
  const std::string bytes = regtest::get_file(file);
  const std::regex shape(
      R"(\{"started_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", "log": "/tmp/l\\u00f6gs/\\ud83d\\ude00\.log", "log_offset": 0\})");
  EXPECT_TRUE(std::regex_match(bytes, shape)) << bytes;
  EXPECT_EQ(regtest::file_mode(file), 0600u);
  // The record is the only entry, so no temporary file is left behind after a good write.
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"demo.launch.json"});

  const auto record = read_launch_record("demo", where);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->log, "/tmp/l\xc3\xb6gs/\xf0\x9f\x98\x80.log");
  EXPECT_GE(record->started_at, before);
  EXPECT_LE(record->started_at, timeutil::now());
  EXPECT_EQ(record->log_offset, 0);

  // A log that earlier runs wrote to: the launched run's output begins at its present end.
  const fs::path log = dir.path() / "earlier.log";
  tavrin::testing::write_file(log, "earlier run\n");
  write_launch_record("demo", log, where);
  // "earlier run" and its newline are 12 bytes.
  EXPECT_EQ(read_launch_record("demo", where)->log_offset, 12);
}

TEST_F(JobsTest, ConcurrentWritersEachLeaveOneWholeRecord) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        try {
          // Exceptions are caught and counted in the thread, because one that left it would end
          // the whole program.
          write_launch_record("demo", "/logs/writer-" + std::to_string(t) + ".log", where);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const auto record = read_launch_record("demo", where);
  ASSERT_TRUE(record);
  // The log must match from end to end, so a mixture of two writers' records would fail.
  EXPECT_TRUE(std::regex_match(record->log, std::regex(R"(/logs/writer-[0-7]\.log)")));
  EXPECT_EQ(entries(dir / "runs"), std::vector<std::string>{"demo.launch.json"});
}

TEST_F(JobsTest, AFailedWriteLeavesTheEarlierRecordAndNoTemporaryFile) {
  write_launch_record("demo", "/logs/first.log", where);
  const fs::path file = config::index_launchfile("demo", dir.path());
  const std::string earlier = regtest::get_file(file);
  // A file-size limit makes the write of the temporary file fail, as a full disk would.
  const pid_t pid = fork_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes is less than any record needs. The limit is set in a child so it does not bind
    // the test process, and with SIGXFSZ ignored the write returns EFBIG instead of killing the
    // child.
    struct rlimit limit {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_launch_record("demo", "/logs/second-with-a-long-name.log", where);
    } catch (const OSError& e) {
      // Exit code 0 stands for the expected error, 3 for another system error and 4 for no error
      // at all.
      return e.error_number() == EFBIG ? 0 : 3;
    }
    return 4;
  });
  Forked child(pid);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(regtest::get_file(file), earlier);
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"demo.launch.json"});
}

TEST_F(JobsTest, AFailedRenameRemovesTheTemporaryFile) {
  const fs::path file = config::index_launchfile("demo", dir.path());
  // A file cannot be renamed over a directory, so the temporary file is written but the last step
  // fails.
  fs::create_directories(file / "occupied");  // a directory in the record's place
  EXPECT_THROW(write_launch_record("demo", "/logs/x.log", where), OSError);
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"demo.launch.json"});
}

TEST_F(JobsTest, CorruptRecordsReadAsNone) {
  const fs::path file = config::index_launchfile("demo", dir.path());
  EXPECT_EQ(read_launch_record("demo", where), std::nullopt);
  // Both keys must be present and the time must be a string that parses. The last case is valid
  // JSON in form, but its log is not valid UTF-8.
  const std::string corrupt[] = {
      "",
      "not json",
      "[1, 2]",
      R"({"started_at": "2024-01-01T00:00:00+00:00"})",
      R"({"log": "/x"})",
      R"({"started_at": "yesterday", "log": "/x"})",
      R"({"started_at": 17, "log": "/x"})",
      "{\"started_at\": \"2024-01-01T00:00:00+00:00\", \"log\": \"\xff\"}",
  };
  for (const auto& content : corrupt) {
    regtest::put_file(file, content);
    EXPECT_EQ(read_launch_record("demo", where), std::nullopt) << content;
  }
}

TEST_F(JobsTest, OtherRecordFormsAreRead) {
  const fs::path file = config::index_launchfile("demo", dir.path());
  // A log that is not a string is read as its text, an unknown key is ignored, a missing offset is
  // accepted and "Z" means UTC.
  regtest::put_file(file, R"({"log": 5, "started_at": "2024-01-01T00:00:00Z", "extra": true})");
  auto record = read_launch_record("demo", where);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->log, "5");
  EXPECT_EQ(timeutil::format_iso(record->started_at), "2024-01-01T00:00:00+00:00");
  // A time without an offset is read as UTC.
  regtest::put_file(file, R"({"started_at": "2024-01-01T10:00:00.5", "log": "/x"})");
  record = read_launch_record("demo", where);
  ASSERT_TRUE(record);
  EXPECT_EQ(timeutil::format_iso(record->started_at), "2024-01-01T10:00:00.500000+00:00");
}

TEST_F(JobsTest, ClearingJobFilesKeepsTheLockFile) {
  // Clearing where nothing exists is not an error.
  EXPECT_NO_THROW(clear_job_files("demo", where));
  { auto lock = build_lock("demo", where); }
  write_launch_record("demo", "/x.log", where);
  regtest::put_file(config::index_log("demo", dir.path()), "log text");
  clear_job_files("demo", where);
  EXPECT_FALSE(fs::exists(config::index_launchfile("demo", dir.path())));
  EXPECT_FALSE(fs::exists(config::index_log("demo", dir.path())));
  // The lock is tied to the file and not to its path, so removing the file here could let a second
  // run lock a new one while the first is still going.
  EXPECT_TRUE(fs::exists(lockfile()));
  EXPECT_THROW(clear_job_files("Bad Slug", where), ValueError);
}

// ---- derived run state --------------------------------------------------------------------------

class JobStateTest : public JobsTest {
 protected:
  std::string configured_log() const { return config::index_log("demo", dir.path()).string(); }
  // Returns the time read back from the record, so tests can place row times and clocks at exact
  // distances from the stored value.
  timeutil::TimePoint write_record(const std::string& log = "/logs/demo.log") {
    write_launch_record("demo", log, where);
    return read_launch_record("demo", where)->started_at;
  }
  // Describes the registry's view: an empty status stands for a repository without a row.
  JobStateOptions opts(bool indexed, std::optional<std::string> status,
                       std::optional<timeutil::TimePoint> updated = std::nullopt) const {
    return JobStateOptions{.indexed = indexed, .registry_status = std::move(status),
                           .registry_updated_at = updated, .root = dir.path()};
  }
};

TEST_F(JobStateTest, WithoutLockRecordOrChild) {
  // The row claims a run in progress, but no lock and no record support it, so the run must have
  // died. The log falls back to the configured path.
  EXPECT_EQ(job_state("demo", opts(false, "indexing")),
            (JobState{.state = "abandoned", .log = configured_log()}));
  // An older snapshot served meanwhile does not hide the run that died.
  EXPECT_EQ(job_state("demo", opts(true, "indexing")), (JobState{.state = "abandoned", .log = configured_log()}));
  // These statuses describe a finished run, so there is no job to report.
  for (const char* status : {"failed", "indexed", "partial", "degraded"}) {
    EXPECT_EQ(job_state("demo", opts(false, status)), std::nullopt) << status;
  }
  EXPECT_EQ(job_state("demo", opts(false, std::nullopt)), std::nullopt);
}

TEST_F(JobStateTest, ACurrentRecordWithARunningChildIsStarting) {
  const auto written = write_record();
  const pid_t pid = fork_child([] {
    ::pause();
    return 0;
  });
  Forked child(pid);
  // The row is five seconds older than the record, so its "failed" belongs to an earlier run and
  // must not hide the new one.
  auto o = opts(false, "failed", written - std::chrono::seconds(5));
  o.child = &child;
  EXPECT_EQ(job_state("demo", o), (JobState{.state = "starting", .pid = pid, .log = "/logs/demo.log"}));
  // Without a row at all the record is current too.
  o.registry_status = std::nullopt;
  o.registry_updated_at = std::nullopt;
  EXPECT_EQ(job_state("demo", o)->state, "starting");
}

TEST_F(JobStateTest, ACurrentRecordWithAnExitedChildFailedAtStartup) {
  write_record();
  const pid_t pid = fork_child([] { return 2; });
  Forked child(pid);
  // Wait until the child has ended, without reaping it.
  siginfo_t info{};
  // WNOWAIT leaves the ended child to be reaped by job_state itself. Without this wait the child
  // might still be running when polled, and the state would be "starting".
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto o = opts(false, std::nullopt);
  o.child = &child;
  EXPECT_EQ(job_state("demo", o),
            (JobState{.state = "failed-at-startup", .pid = pid, .exit_code = 2, .log = "/logs/demo.log"}));
}

TEST_F(JobStateTest, TheStartUpWindowWithoutAChild) {
  const auto written = write_record();
  auto o = opts(false, "indexing", written - std::chrono::seconds(1));
  struct Case {
    std::chrono::microseconds after;
    std::string state;
  };
  // The limit is 120 seconds after the record, and the limit itself already counts as failed:
  // 119,999,999 microseconds is starting, 120,000,000 is not. A clock 30 seconds behind the record
  // also gives starting.
  const Case cases[] = {
      {std::chrono::microseconds(0), "starting"},
      {std::chrono::microseconds(119'900'000), "starting"},
      {std::chrono::microseconds(119'999'999), "starting"},
      {std::chrono::microseconds(120'000'000), "failed-at-startup"},
      {std::chrono::microseconds(600'000'000), "failed-at-startup"},
      {std::chrono::microseconds(-30'000'000), "starting"},
  };
  for (const auto& c : cases) {
    o.now = written + c.after;
    EXPECT_EQ(job_state("demo", o), (JobState{.state = c.state, .log = "/logs/demo.log"})) << c.after.count();
  }
  // The default clock: a record just written is starting.
  o.now = std::nullopt;
  EXPECT_EQ(job_state("demo", o)->state, "starting");
}

TEST_F(JobStateTest, ARecordNoNewerThanTheRowIsNotCurrent) {
  const auto written = write_record("/logs/from-record.log");
  // Equal times are not enough; the record must be strictly newer than the row. Such a record no
  // longer decides the state, but its log path is still the one reported.
  EXPECT_EQ(job_state("demo", opts(false, "indexing", written)),
            (JobState{.state = "abandoned", .log = "/logs/from-record.log"}));
  EXPECT_EQ(job_state("demo", opts(false, "indexing", written + std::chrono::seconds(3))),
            (JobState{.state = "abandoned", .log = "/logs/from-record.log"}));
  EXPECT_EQ(job_state("demo", opts(true, "indexing", written)),
            (JobState{.state = "abandoned", .log = "/logs/from-record.log"}));
  EXPECT_EQ(job_state("demo", opts(false, "indexed", written)), std::nullopt);
}

TEST_F(JobStateTest, AHeldLockIsRunningWhateverElseSays) {
  write_record();
  auto lock = build_lock("demo", where);
  const pid_t pid = fork_child([] { return 2; });
  Forked child(pid);
  // Everything but the lock points to a failure: the row says failed and the child exits with 2.
  auto o = opts(false, "failed");
  o.child = &child;
  // The pid is the lock holder's, not the child's, and the log is the configured one, not the path
  // in the record.
  EXPECT_EQ(job_state("demo", o),
            (JobState{.state = "running", .pid = ::getpid(), .log = configured_log()}));
  // The lock settles the answer first, so the child is not even polled.
  EXPECT_EQ(child.polls, 0);
}

}  // namespace
}  // namespace tavrin::jobs
