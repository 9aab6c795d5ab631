#include "tavrin/jobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"

namespace tavrin::jobs {

namespace fs = std::filesystem;

namespace {

constexpr int LOCK_RETRIES = 3;
constexpr auto LOCK_RETRY_DELAY = std::chrono::milliseconds(10);

void make_parent_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw OSError(ec.value(), path.parent_path().string());
}

// One non-blocking exclusive lock attempt; 0 on success, else the errno (EINTR retried).
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool would_block(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

}  // namespace

// ---- build lock ---------------------------------------------------------------------------------

namespace {

// Whether `path` still names the file open on `fd`. The holder of a lock may remove the file (forget
// does, while it holds the lock): a descriptor opened before the removal then locks a file that no
// later run can find.
bool names_open_file(int fd, const fs::path& path) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0) throw OSError(errno, path.string());
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    throw OSError(errno, path.string());
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

constexpr auto GATE_PATIENCE = std::chrono::seconds(2);
constexpr auto GATE_POLL = std::chrono::milliseconds(1);

// Whether `path` names the file open on `fd`; false when either cannot be looked at.
bool still_named(int fd, const fs::path& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// A probe can only tell whether somebody holds the build lock by trying to lock the file itself.
// Probes take it shared, so that they never see each other; a run's lock attempt takes it
// exclusively, and would see a probe as a holder. Lock attempts and probes of one repository
// therefore meet at a gate beside the lock file: a lock attempt passes it alone, and probes pass it
// together, so that inside the gate a probe sees only a lock a run holds, and a lock attempt only a
// run's (or one of a probe that passed the gate by). The gate has a turnstile (byte 0) before its
// room (byte 1), both locked per open file description: a probe passes the turnstile and lets go of
// it at once, a lock attempt holds it while it waits for the room to empty, so that a crowd of
// probes never keeps a run out. Nothing waits inside the gate, so it is held for an instant; a gate
// that stays taken longer (its holder stopped) is passed by, which gives the behaviour without a
// gate. Only lock attempts create the gate: a probe that finds none passes without it. A gate
// removed while it was waited for (forget removes it) is no gate: the one the path names now is
// taken instead. Absent when no gate can be taken.
enum class GateUse { Probe, LockAttempt, Removal };

constexpr off_t GATE_TURNSTILE = 0;
constexpr off_t GATE_ROOM = 1;

// One attempt at a lock of one byte of the gate; 0 or the errno.
int lock_gate_byte(int fd, short type, off_t at) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Takes one byte of the gate, polling until `deadline`; false when it cannot be taken by then.
bool take_gate_byte(int fd, short type, off_t at, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int err = lock_gate_byte(fd, type, at);
    if (err == 0) return true;
    if ((!would_block(err) && err != EACCES) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(GATE_POLL);
  }
}

fileio::UniqueFd enter_gate(const fs::path& path, GateUse use) {
  const auto deadline = std::chrono::steady_clock::now() + GATE_PATIENCE;
  const int flags = use == GateUse::Probe         ? O_RDONLY | O_CLOEXEC
                    : use == GateUse::LockAttempt ? O_RDWR | O_CREAT | O_CLOEXEC
                                                  : O_RDWR | O_CLOEXEC;
  const short type = use == GateUse::Probe ? F_RDLCK : F_WRLCK;
  for (;;) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    fileio::UniqueFd gate(fd);
    if (!take_gate_byte(gate.get(), type, GATE_TURNSTILE, deadline)) return {};
    if (!take_gate_byte(gate.get(), type, GATE_ROOM, deadline)) return {};
    if (use == GateUse::Probe) (void)lock_gate_byte(gate.get(), F_UNLCK, GATE_TURNSTILE);
    if (still_named(gate.get(), path)) return gate;
    if (std::chrono::steady_clock::now() >= deadline) return {};
  }
}

// The lock on the file `path` names, taken without waiting beyond the short retries; the errno of
// the last failed attempt otherwise. Each attempt passes the gate, and the pause between attempts
// is spent outside it, so that probes are never held up by a retrying run. A lock won on a file
// that was removed meanwhile is given up and taken again on what the path names now.
std::variant<fileio::UniqueFd, int> lock_path(const fs::path& path, const fs::path& gate_path) {
  for (;;) {
    fileio::UniqueFd fd;
    int err = 0;
    for (int attempt = 0;; ++attempt) {
      {
        const fileio::UniqueFd gate = enter_gate(gate_path, GateUse::LockAttempt);
        if (!fd) fd = fileio::open_cloexec(path, O_RDWR | O_CREAT, 0644);
        err = try_lock(fd.get());
      }
      // A probe that passed the gate by holds the lock for an instant; do not report that as a running index.
      if (err == 0 || !would_block(err) || attempt >= LOCK_RETRIES) break;
      std::this_thread::sleep_for(LOCK_RETRY_DELAY);
    }
    if (err != 0) return err;
    // Only a holder removes the file, and the lock is ours now: the check holds until we let go.
    if (names_open_file(fd.get(), path)) return fd;
  }
}

}  // namespace

BuildLock::BuildLock(std::string_view slug, const Options& options)
    : path_(config::index_lockfile(slug, options.root)), gate_(config::index_lock_gate(slug, options.root)) {
  make_parent_dirs(path_);
  std::variant<fileio::UniqueFd, int> locked = lock_path(path_, gate_);
  if (const int* err = std::get_if<int>(&locked)) {
    if (would_block(*err)) {
      std::exception_ptr cause = std::make_exception_ptr(OSError(*err, path_.string()));
      throw BuildLockHeld("another index is already running for " + text::quote_literal(slug), cause);
    }
    throw OSError(*err, path_.string());
  }
  fileio::UniqueFd fd = std::move(std::get<fileio::UniqueFd>(locked));
  // The holder's pid, for reporting only; written in place after the lock is taken.
  if (::ftruncate(fd.get(), 0) != 0) throw OSError(errno, path_.string());
  const std::string pid = std::to_string(::getpid());
  ssize_t n;
  do {
    n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw OSError(errno, path_.string());
  if (static_cast<std::size_t>(n) != pid.size()) throw OSError(EIO, path_.string());
  fd_ = fd.release();
}

BuildLock::BuildLock(BuildLock&& other) noexcept
    : path_(std::move(other.path_)), gate_(std::move(other.gate_)), fd_(other.fd_) {
  other.fd_ = -1;
}

BuildLock::~BuildLock() { release(); }

void BuildLock::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void BuildLock::release_and_remove() noexcept {
  if (fd_ >= 0) {
    // Removed while passing the gate, so that whoever waits on it finds it gone once inside and
    // takes the one the path names next.
    const fileio::UniqueFd gate = enter_gate(gate_, GateUse::Removal);
    ::unlink(gate_.c_str());
    ::unlink(path_.c_str());
  }
  release();
}

BuildLock build_lock(std::string_view slug, const Options& options) { return BuildLock(slug, options); }

namespace detail {
std::optional<int64_t> read_pid(int fd) {
  char buffer[32];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  const std::string_view raw(buffer, static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string stripped = text::strip(raw);
  if (stripped.empty()) return std::nullopt;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    const char c = stripped[i];
    const bool sign = i == 0 && (c == '+' || c == '-');
    if (!sign && (c < '0' || c > '9')) return std::nullopt;
  }
  return timeutil::parse_int(stripped);
}
}  // namespace detail

LockProbe lock_state(std::string_view slug, const Options& options) {
  const fs::path path = config::index_lockfile(slug, options.root);
  const fs::path gate_path = config::index_lock_gate(slug, options.root);
  for (;;) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LockProbe{};
    const fileio::UniqueFd owned(fd);

    int err;
    {
      const fileio::UniqueFd gate = enter_gate(gate_path, GateUse::Probe);
      err = 0;
      while (::flock(fd, LOCK_SH | LOCK_NB) != 0 && (err = errno) == EINTR) err = 0;
    }
    if (would_block(err)) return LockProbe{.held = true, .pid = detail::read_pid(fd)};
    // Any other failure is not evidence of a holder.
    if (err != 0) throw OSError(err, path.string());
    // Nobody held it: give it back at once. A file its holder removed meanwhile says nothing about
    // the file the path names now: look again.
    const bool current = names_open_file(fd, path);
    if (::flock(fd, LOCK_UN) != 0) throw OSError(errno, path.string());
    if (current) return LockProbe{};
  }
}

// ---- launch records -----------------------------------------------------------------------------

void write_launch_record(std::string_view slug, const fs::path& log_path, const Options& options) {
  const fs::path path = config::index_launchfile(slug, options.root);
  make_parent_dirs(path);
  json::Json record = json::Json::object();
  record["started_at"] = timeutil::utc_now_iso();
  record["log"] = log_path.string();
  struct stat log_status {};
  record["log_offset"] = ::stat(log_path.c_str(), &log_status) == 0 ? static_cast<int64_t>(log_status.st_size) : 0;
  const std::string body = json::dumps(record);

  // Each writer gets a temporary file of its own, created exclusively and readable by the owner only.
  std::string pattern = (path.parent_path() / (path.filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fileio::UniqueFd fd(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (!fd) throw OSError(errno, path.parent_path().string());
  const fs::path tmp(name.data());
  try {
    fileio::write_all(fd.get(), body, tmp);
    fd.close(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

std::optional<LaunchRecord> read_launch_record(std::string_view slug, const Options& options) {
  const fs::path path = config::index_launchfile(slug, options.root);
  std::string raw;
  try {
    raw = fileio::read_file(path);
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  json::Json value;
  try {
    value = json::parse(raw);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto started = value.find("started_at");
  const auto log = value.find("log");
  if (started == value.end() || log == value.end() || !started->is_string()) return std::nullopt;
  const auto when = timeutil::parse_iso(started->get<std::string>());
  if (!when) return std::nullopt;
  // A record written without the offset (or with a value that is not one) starts the run's log at 0.
  const auto offset = value.find("log_offset");
  const bool has_offset = offset != value.end() && offset->is_number_integer();
  return LaunchRecord{.started_at = *when,
                      .log = log->is_string() ? log->get<std::string>() : json::dumps(*log),
                      .log_offset = has_offset ? std::max<int64_t>(offset->get<int64_t>(), 0) : 0};
}

void clear_job_files(std::string_view slug, const Options& options) {
  // Both paths first, so that a bad slug removes nothing.
  const fs::path record = config::index_launchfile(slug, options.root);
  const fs::path log = config::index_log(slug, options.root);
  ::unlink(record.c_str());
  ::unlink(log.c_str());
}

// ---- derived run state --------------------------------------------------------------------------

std::optional<JobState> job_state(std::string_view slug, const JobStateOptions& options) {
  const Options where{.root = options.root};
  const LockProbe probe = lock_state(slug, where);
  if (probe.held) {
    return JobState{.state = STATE_RUNNING,
                    .pid = probe.pid,
                    .exit_code = std::nullopt,
                    .log = config::index_log(slug, options.root).string()};
  }

  const auto record = read_launch_record(slug, where);
  const std::string log = record ? record->log : config::index_log(slug, options.root).string();
  // A record written after the row's last update describes the current attempt.
  const bool current =
      record && (!options.registry_updated_at || record->started_at > *options.registry_updated_at);

  if (current && options.child != nullptr) {
    const auto status = options.child->poll();
    return JobState{.state = status ? STATE_FAILED_AT_STARTUP : STATE_STARTING,
                    .pid = options.child->pid(),
                    .exit_code = status,
                    .log = log};
  }
  if (current) {
    const auto now = options.now.value_or(timeutil::now());
    const double age = timeutil::seconds_between(record->started_at, now);
    return JobState{.state = age < STARTUP_GRACE_SECONDS ? STATE_STARTING : STATE_FAILED_AT_STARTUP,
                    .pid = std::nullopt,
                    .exit_code = std::nullopt,
                    .log = log};
  }
  // A row still marked "indexing" with nobody holding the lock was left by a run that died after
  // marking it; a snapshot published by an earlier run may still be served meanwhile.
  if (options.registry_status == registry::INDEXING_STATUS) {
    return JobState{.state = STATE_ABANDONED, .pid = std::nullopt, .exit_code = std::nullopt, .log = log};
  }
  return std::nullopt;
}

registry::RegisteredRepo shown_run_state(registry::RegisteredRepo row, const ShownOptions& options) {
  if (row.status != registry::INDEXING_STATUS) return row;
  // A run marks its row without a commit; meanwhile the snapshot published before it is served.
  const config::ServedSnapshot served = config::served_snapshot(row.slug, options.root);
  const bool published = served.published;
  row.commit_sha = served.commit;
  try {
    const std::optional<JobState> state = job_state(row.slug, {.indexed = published,
                                                                .registry_status = row.status,
                                                                .registry_updated_at = row.last_indexed,
                                                                .child = options.child,
                                                                .root = options.root});
    if (!state || state->state != STATE_ABANDONED) return row;
  } catch (const std::exception&) {
    return row;
  }
  row.status = registry::INTERRUPTED_STATUS;
  row.status_origin.reset();
  std::string serving = "nothing is published yet";
  if (served.commit) {
    serving = "the snapshot of " + *served.commit + " is still served";
  } else if (published) {
    serving = "the snapshot published before it is still served";
  }
  row.status_reason = "the last index run did not finish; " + serving;
  return row;
}

}  // namespace tavrin::jobs
