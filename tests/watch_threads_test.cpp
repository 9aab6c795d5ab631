// The watch module's threads: notifications from another thread than the poller, and the inotify
// observer delivering events on its own thread (directories appearing, moving and going away,
// ignored names, queue overflow, stop and join).
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "tavrin/common/errors.h"
#include "tavrin/watch.h"

namespace tavrin::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using ::testing::HasSubstr;

// Asks every 10 ms and once more after the deadline, so a condition that came true during the last
// sleep still counts. It stops at the first true, which matters for a predicate with effects such
// as Debouncer::poll.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Uses the debouncer's own clock, as none is given. Joining before the first poll puts all 200
// notifies ahead of it, so they form one burst and the action runs exactly once.
TEST(Debouncer, NotifyFromAnotherThread) {
  std::atomic<int> fired{0};
  Debouncer d(0.05, [&] { ++fired; });
  std::jthread notifier([&] {
    for (int i = 0; i < 200; ++i) d.notify();
  });
  notifier.join();
  EXPECT_TRUE(wait_until([&] { return d.poll(); }, 2s));
  EXPECT_EQ(fired.load(), 1);
}

// --- Observer ----------------------------------------------------------------------------------

class Collector {
 public:
  // The observer calls this on its own thread while the test reads, hence the mutex around every
  // access. The function points to the collector, which must outlive the observer and is therefore
  // declared before it.
  Observer::Handler handler() {
    return [this](const Event& e) {
      std::lock_guard<std::mutex> g(m_);
      events_.push_back(e);
    };
  }
  // Hands out a copy, so callers can loop over it without the lock while more events arrive.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  // Takes no lock itself because events() does, and std::mutex must not be locked twice by one
  // thread. Paths are compared as exact strings, which is why the tests make their root canonical
  // first.
  bool saw_file(const std::string& path) {
    for (const Event& e : events()) {
      if (!e.is_directory && e.src_path == path) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

// Every component of the given path is checked, so the path has to be relative to the root. With
// absolute paths, a root below a directory named build would be ignored as a whole.
Observer::Prune ignore_prune() {
  return [](std::string_view rel) { return should_ignore_path(rel); };
}

TEST(Observer, ReportsFileChangesInEveryWatchedDirectory) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "a.txt", "1");
  testing::write_file(root / "src/deep/b.txt", "1");
  Collector c;
  Observer obs;
  obs.schedule(c.handler(), root, ignore_prune());
  obs.start();
  EXPECT_EQ(obs.watch_count(), 3u);  // root, src, src/deep

  testing::write_file(root / "src/deep/b.txt", "2");
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "src/deep/b.txt").string()); }, 5s));
  testing::write_file(root / "a.txt", "2");
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "a.txt").string()); }, 5s));
  fs::remove(root / "a.txt");
  // Stop comes first: join waits for the thread that stop asks to end.
  obs.stop();
  obs.join();
}

TEST(Observer, NoWatchesBelowIgnoredNames) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "node_modules/pkg/index.js", "1");
  testing::write_file(root / ".git/objects/x", "1");
  testing::write_file(root / "src/build/out.o", "1");
  testing::write_file(root / "src/main.c", "1");
  Collector c;
  Observer obs;
  obs.schedule(c.handler(), root, ignore_prune());
  // Counted before start, so the watches are already placed by schedule. node_modules, .git and
  // src/build get none.
  EXPECT_EQ(obs.watch_count(), 2u);  // root and src
  obs.start();
  testing::write_file(root / "node_modules/pkg/index.js", "2");
  testing::write_file(root / ".git/objects/x", "2");
  testing::write_file(root / "src/build/out.o", "2");
  testing::write_file(root / "src/main.c", "2");
  // This file is written last, so once it is seen the earlier writes have had their chance to be
  // reported; the short sleep allows for stragglers.
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "src/main.c").string()); }, 5s));
  std::this_thread::sleep_for(200ms);
  for (const Event& e : c.events()) {
    // The checks name paths inside the ignored directories, because the parent's watch may still
    // report an event on the directory itself.
    EXPECT_THAT(e.src_path, ::testing::Not(HasSubstr("node_modules/pkg"))) << e.src_path;
    EXPECT_THAT(e.src_path, ::testing::Not(HasSubstr(".git/objects"))) << e.src_path;
    EXPECT_THAT(e.src_path, ::testing::Not(HasSubstr("build/out.o"))) << e.src_path;
  }
}

TEST(Observer, RootBelowAnIgnoredNameIsStillWatched) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "build" / "node_modules" / "repo";
  testing::write_file(root / "lib/x.py", "1");
  Collector c;
  Observer obs;
  obs.schedule(c.handler(), root, ignore_prune());
  // The root and lib. The ignored names lie above the root and do not count.
  EXPECT_EQ(obs.watch_count(), 2u);
  obs.start();
  testing::write_file(root / "lib/x.py", "2");
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "lib/x.py").string()); }, 5s));
}

TEST(Observer, NewDirectoriesAreWatchedAndTheirFilesReported) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  Collector c;
  Observer obs;
  obs.schedule(c.handler(), root, ignore_prune());
  obs.start();
  EXPECT_EQ(obs.watch_count(), 1u);
  // A whole tree appears at once (files may be written before the watch exists).
  testing::write_file(root / "pkg/sub/one.ts", "1");
  // If the file was written before pkg/sub had its watch, inotify gives no event for it, yet it
  // has to be reported.
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "pkg/sub/one.ts").string()); }, 5s));
  EXPECT_TRUE(wait_until([&] { return obs.watch_count() == 3u; }, 5s));
  // Forgets the first file's events, so that two.ts tests the new watch on pkg/sub.
  c.clear();
  testing::write_file(root / "pkg/sub/two.ts", "2");
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "pkg/sub/two.ts").string()); }, 5s));
  // A new ignored directory gets no watch.
  fs::create_directories(root / "pkg/node_modules/dep");
  std::this_thread::sleep_for(300ms);
  // The absence of a watch gives nothing to wait for, hence the fixed sleep. The three are the
  // root, pkg and pkg/sub.
  EXPECT_EQ(obs.watch_count(), 3u);
  // Removed directories lose their watches.
  fs::remove_all(root / "pkg");
  EXPECT_TRUE(wait_until([&] { return obs.watch_count() == 1u; }, 5s));
}

TEST(Observer, MovedDirectoriesFollowTheirNewPaths) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "old/f.txt", "1");
  Collector c;
  Observer obs;
  obs.schedule(c.handler(), root, ignore_prune());
  obs.start();
  // An inotify watch stays with the directory, not its name, so the observer has to replace the
  // old path it keeps for it.
  fs::rename(root / "old", root / "new");
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "new/f.txt").string()); }, 5s));
  // From here on an event with the old path would mean that the rename was not followed.
  c.clear();
  testing::write_file(root / "new/f.txt", "2");
  EXPECT_TRUE(wait_until([&] { return c.saw_file((root / "new/f.txt").string()); }, 5s));
  for (const Event& e : c.events()) EXPECT_THAT(e.src_path, ::testing::Not(HasSubstr("/old/")));
}

TEST(Observer, QueueOverflowIsOneChangeOnTheRoot) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> overflow_events{0};
  std::atomic<int> first{0};
  Observer obs;
  obs.schedule(
      [&](const Event& e) {
        // An overflow is told apart by its path: the root itself, marked as no directory.
        if (e.src_path == root.string() && !e.is_directory) ++overflow_events;
        // fetch_add returns the count before the addition, so only the very first event blocks.
        if (first.fetch_add(1) == 0) {
          // Hold the delivery thread so that the kernel queue overflows.
          std::unique_lock<std::mutex> lock(m);
          // The limit lets the thread go on even if a failed ASSERT leaves the test before the
          // release. The predicate covers a release that comes before the wait.
          cv.wait_for(lock, 20s, [&] { return release; });
        }
      },
      root, ignore_prune());
  obs.start();
  testing::write_file(root / "trigger", "x");
  // The flood may begin only once the delivery thread is inside the handler and no longer draining
  // the queue.
  ASSERT_TRUE(wait_until([&] { return first.load() > 0; }, 5s));
  // Each empty file gives IN_CREATE and IN_CLOSE_WRITE: well beyond the default queue of 16384.
  for (int i = 0; i < 12000; ++i) {
    // 12000 files with two events each make 24000.
    const std::string p = (root / ("f" + std::to_string(i))).string();
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    // Set under the mutex, so the waiting thread cannot miss the change between checking the flag
    // and going to sleep.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return overflow_events.load() >= 1; }, 10s));
  std::this_thread::sleep_for(300ms);
  // The pause would let a second overflow report arrive; one overflow must give just one.
  EXPECT_EQ(overflow_events.load(), 1);
}

// The error reaches the caller from schedule, before any thread is started.
TEST(Observer, AMissingRootFailsToSchedule) {
  TempDir dir;
  Observer obs;
  EXPECT_THROW(obs.schedule([](const Event&) {}, dir.path() / "missing"), OSError);
}

TEST(Observer, StopAndJoinEndTheThread) {
  TempDir dir;
  Observer obs;
  obs.schedule([](const Event&) {}, dir.path());
  obs.start();
  const auto start = std::chrono::steady_clock::now();
  // Nothing changes in the directory, so the thread has no event to wake it and stop must end its
  // wait.
  obs.stop();
  obs.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tavrin::watch
