#pragma once
// The parts of `tavrin watch` that need no index run: the ignored-path test, the debouncer that
// turns a stream of change notifications into at most one action per burst, and the Linux file
// change notifier (inotify, one watch per directory) that feeds it.
//
// The module loads nothing of the system.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin::watch {

// Directory names whose contents never trigger a reindex, compared exactly and case-sensitively
// with whole path components.
inline constexpr std::array<std::string_view, 12> IGNORED_PATH_PARTS = {
    ".git",         "node_modules", ".venv",       "__pycache__", "dist",       "build",
    ".scip-cache",  ".build",       "DerivedData", ".index-store", "IndexStore", ".swiftpm",
};

// True when a component of `path`, split at every '/', is one of IGNORED_PATH_PARTS. Empty
// components never match. Callers pass the path relative to the repository root, so that a
// repository living below a directory named like an ignored one is still watched.
bool should_ignore_path(std::string_view path);

// Seconds of the system's monotonic clock.
double monotonic_seconds();

// At most one action per burst of notifications, fired by poll() once `delay_seconds` have passed
// since the last notify(). notify() may be called from another thread than poll(); the last
// notification time is the only state they share (guarded by a small lock held for each access).
// The action runs inside poll(), on the polling thread; an exception from it passes out of poll()
// unchanged, and the burst counts as fired.
class Debouncer {
 public:
  using Action = std::function<void()>;
  using Clock = std::function<double()>;

  Debouncer(double delay_seconds, Action on_fire, Clock clock = monotonic_seconds);
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Records the current clock reading as the last notification.
  void notify();
  // Runs the action and returns true when a burst is due; false otherwise.
  bool poll();

 private:
  std::optional<double> last_notify() const;

  const double delay_;
  const Action on_fire_;
  const Clock clock_;
  mutable std::mutex lock_;
  std::optional<double> last_notify_;  // guarded by lock_
  std::optional<double> fired_for_;    // poll() only
};

// One file-system change. `src_path` is the absolute path of the entry concerned (it begins with
// the watched directory's path); the watched root itself for a queue overflow.
struct Event {
  bool is_directory = false;
  std::string src_path;
  bool operator==(const Event&) const = default;
};

// A recursive change notifier on Linux inotify: one watch per directory, watches added for
// directories that appear (and synthetic events for the files already inside them), removed for
// directories that go away; a kernel queue overflow is delivered as one event on the watched
// root. Directories that `prune` accepts (given the directory's path relative to the root) are
// neither watched nor descended into. Reported changes: creation, modification, attribute change,
// close after writing, deletion and moves; reads are never reported.
class Observer {
 public:
  using Handler = std::function<void(const Event&)>;
  using Prune = std::function<bool(std::string_view rel_dir)>;

  Observer();
  ~Observer();  // stops and joins
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Watches `root` and every directory below it that `prune` does not reject. Throws OSError when
  // the root cannot be watched (missing path, the system's watch limit reached). Call once,
  // before start().
  void schedule(Handler handler, const std::filesystem::path& root, Prune prune = nullptr);
  // Starts the delivery thread; the handler is called on it.
  void start();
  // Asks the delivery thread to end; returns at once.
  void stop();
  // Waits for the delivery thread to end.
  void join();

  // The number of directories watched now (for tests).
  std::size_t watch_count() const;

 private:
  void add_tree(const std::filesystem::path& dir, bool report_files, bool strict);
  bool add_one(const std::filesystem::path& dir, bool strict);
  void remove_tree(const std::string& dir);
  void run();
  void handle_buffer(const char* buf, long len);
  void deliver(const Event& event);
  bool pruned(const std::filesystem::path& dir) const;

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path root_;
  Handler handler_;
  Prune prune_;
  mutable std::mutex lock_;            // guards the two maps
  std::map<int, std::string> paths_;   // watch descriptor -> absolute directory path
  std::map<std::string, int> wds_;     // absolute directory path -> watch descriptor
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tavrin::watch
