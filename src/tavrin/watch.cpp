/*
 * Turns inotify events into handler calls and, apart from that, a run of notifications into one
 * delayed action. Observer puts one watch on each directory that is not pruned, then a single
 * thread blocks in poll(2), drains the inotify descriptor into a buffer and decodes it record by
 * record, adding and dropping watches as directories come and go. Two maps, changed together under
 * one lock, translate between watch descriptors and paths. A pipe next to the inotify descriptor
 * lets stop() wake the blocked thread. Handlers run on that thread with the lock released.
 */
#include "tavrin/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "tavrin/common/errors.h"

namespace tavrin::watch {

namespace fs = std::filesystem;

bool should_ignore_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && std::find(IGNORED_PATH_PARTS.begin(), IGNORED_PATH_PARTS.end(), part) !=
                             IGNORED_PATH_PARTS.end()) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// --- Debouncer ------------------------------------------------------------------------------------

Debouncer::Debouncer(double delay_seconds, Action on_fire, Clock clock)
    : delay_(delay_seconds), on_fire_(std::move(on_fire)), clock_(std::move(clock)) {}

void Debouncer::notify() {
  const double now = clock_();  // a failing clock leaves the state as it was
  std::lock_guard<std::mutex> guard(lock_);
  last_notify_ = now;
}

std::optional<double> Debouncer::last_notify() const {
  std::lock_guard<std::mutex> guard(lock_);
  return last_notify_;
}

bool Debouncer::poll() {
  const std::optional<double> last = last_notify();
  if (!last) return false;
  if (fired_for_ && *fired_for_ == *last) return false;
  // With a delay of 2.0 and notifications at 10.0 and 11.5, a poll at 12.5 measures 1.0 and waits,
  // while one at 13.5 measures 2.0 and fires.
  if (clock_() - *last >= delay_) {
    // Stores the time read at the top, not a fresh one, so a notify() made while the action runs
    // still counts as a new burst. No lock is held here, so the action may call notify() itself.
    fired_for_ = last;
    on_fire_();
    return true;
  }
  return false;
}

// --- Observer -------------------------------------------------------------------------------------

namespace {

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Failures of adding a watch that must not pass silently: the system's limits.
bool is_limit_error(int err) { return err == ENOSPC || err == ENOMEM; }

bool is_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

Observer::Observer() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw OSError(errno, std::string("inotify_init1 failed"), true);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first because close() may change errno. The descriptor must be closed here, since no
    // destructor runs for an object whose constructor throws.
    const int err = errno;
    ::close(fd_);
    throw OSError(err, std::string("pipe2 failed"), true);
  }
}

Observer::~Observer() {
  stop();
  join();
  if (fd_ >= 0) ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::size_t Observer::watch_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paths_.size();
}

bool Observer::pruned(const fs::path& dir) const {
  if (!prune_) return false;
  const std::string rel = dir.lexically_relative(root_).generic_string();
  if (rel.empty() || rel == ".") return false;
  return prune_(rel);
}

bool Observer::add_one(const fs::path& dir, bool strict) {
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), WATCH_MASK);
  if (wd < 0) {
    const int err = errno;
    if (strict || is_limit_error(err)) throw OSError(err, dir.string());
    return false;  // vanished, unreadable or no longer a directory
  }
  std::lock_guard<std::mutex> guard(lock_);
  const std::string key = dir.string();
  auto old = paths_.find(wd);
  // The kernel hands back the same descriptor for a directory already watched, so a renamed one
  // arrives with a known wd. If 5 was /r/a and is now /r/b, the stale /r/a key goes.
  if (old != paths_.end() && old->second != key) wds_.erase(old->second);
  paths_[wd] = key;
  wds_[key] = wd;
  return true;
}

void Observer::add_tree(const fs::path& dir, bool report_files, bool strict) {
  // The watch comes before the listing: an entry created in between is then seen by one or both,
  // so it may be reported twice but does not slip through.
  if (!add_one(dir, strict)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path child = it->path();
    std::error_code sec;
    // Looks at the link itself, so a symlink to a directory counts as a file and cannot lead the
    // walk out of the tree or into a loop.
    const fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (!pruned(child)) subdirs.push_back(child);
    } else if (report_files) {
      deliver(Event{false, child.string()});
    }
  }
  for (const fs::path& sub : subdirs) add_tree(sub, report_files, false);
}

// Entries leave the maps first, so events still queued for these descriptors find no path and are
// skipped. A directory moved elsewhere keeps its kernel watch, which is why it is removed
// explicitly.
void Observer::remove_tree(const std::string& dir) {
  std::vector<int> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (it->first == dir || is_below(it->first, dir)) {
        gone.push_back(it->second);
        paths_.erase(it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int wd : gone) ::inotify_rm_watch(fd_, wd);  // already gone for a deleted directory
}

void Observer::schedule(Handler handler, const fs::path& root, Prune prune) {
  handler_ = std::move(handler);
  prune_ = std::move(prune);
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  root_ = text;
  add_tree(root_, false, true);
}

void Observer::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Observer::stop() {
  stopping_.store(true);
  if (wake_[1] >= 0) {
    // The byte is never read, so the pipe stays readable and a later start() ends at once too. A
    // failed write on a full pipe loses nothing for the same reason.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  }
}

void Observer::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Observer::deliver(const Event& event) {
  if (!handler_) return;
  try {
    handler_(event);
  } catch (...) {
    // A handler failure must not end the delivery thread (and with it the process).
  }
}

void Observer::run() {
  alignas(inotify_event) char buf[64 * 1024];
  while (!stopping_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (n == 0) break;
      try {
        handle_buffer(buf, n);
      } catch (...) {
        // A watch that cannot be added (limits) loses that directory's events, nothing more.
      }
      if (stopping_.load()) return;
    }
  }
}

void Observer::handle_buffer(const char* buf, long len) {
  long offset = 0;
  while (offset + static_cast<long>(sizeof(inotify_event)) <= len) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + offset);
    // Records vary in size, since len counts the name with its padding. Advancing before the
    // checks lets each continue below move on to the next record.
    offset += static_cast<long>(sizeof(inotify_event)) + ev->len;

    if (ev->mask & IN_Q_OVERFLOW) {
      // Events were lost: pick up directories that appeared meanwhile, then report one change.
      try {
        add_tree(root_, false, false);
      } catch (...) {
      }
      deliver(Event{false, root_.string()});
      continue;
    }
    std::string dir;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      dir = it->second;
      if (ev->mask & IN_IGNORED) {
        wds_.erase(it->second);
        paths_.erase(it);
        continue;
      }
    }
    const bool is_dir = (ev->mask & IN_ISDIR) != 0;
    if (ev->len == 0 || ev->name[0] == '\0') {
      // An event on the watched directory itself (deleted, moved, attributes).
      deliver(Event{true, dir});
      continue;
    }
    const std::string full = dir + "/" + ev->name;
    // A tree made in one go, such as a/b/c, may be complete before a is watched, so the walk
    // reports files already inside; these come before the event for the directory itself.
    if (is_dir && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
      if (!pruned(full)) add_tree(full, true, false);
    } else if (is_dir && (ev->mask & (IN_MOVED_FROM | IN_DELETE))) {
      remove_tree(full);
    }
    deliver(Event{is_dir, full});
  }
}

}  // namespace tavrin::watch
