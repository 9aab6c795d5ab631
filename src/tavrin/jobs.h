#pragma once
// Coordination of index runs across processes.
//
// The build lock: an exclusive, non-blocking flock on <data>/runs/<slug>.lock gives mutual
// exclusion between index runs (and forget) of one repository, and liveness for free: the kernel
// releases it when the holder ends, however it ends. The holder writes its pid into the file for
// reporting. Only a holder removes the lock file, while it still holds the lock (forget, and a run
// whose path is no git working tree, leave none behind). Whoever wins a lock checks that the path
// still names the file it locked and starts over when it does not, so a process that opened the
// file before its removal never shares the lock with the next one, which creates a new file.
//
// The launch record: written once by the process that starts a detached index run, before the
// child starts; it covers the window until the child takes the lock. The derived run state combines
// the lock probe, the launch record, the registry row and, in the spawning process, the child.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/errors.h"
#include "tavrin/common/process.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/registry.h"

namespace tavrin::jobs {

// Another descriptor holds the build lock: "another index is already running for '<slug>'".
// The failed lock attempt's OSError is its cause.
class BuildLockHeld : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "BuildLockHeld"; }
};

struct Options {
  // The data directory; absent means the default one.
  std::optional<std::filesystem::path> root{};
};

// The result of probing the build lock. pid is absent whenever held is false.
struct LockProbe {
  bool held = false;
  std::optional<int64_t> pid{};
  bool operator==(const LockProbe&) const = default;
};

// A held build lock; released when destroyed (or by release()). Taking it never waits beyond a
// few short retries: a lock attempt passes a gate file beside the lock (config::index_lock_gate)
// alone, and status probes pass it together, so a probe never stands in a run's way; a lock attempt
// that still finds the lock held tries again up to three times, 10 ms apart (outside the gate),
// before it reports BuildLockHeld. Any other failure propagates as OSError. The descriptor is close-on-exec, so child processes of an index
// run never keep the lock alive.
class [[nodiscard]] BuildLock {
 public:
  explicit BuildLock(std::string_view slug, const Options& options = {});
  BuildLock(BuildLock&& other) noexcept;
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  ~BuildLock();

  const std::filesystem::path& path() const noexcept { return path_; }
  bool held() const noexcept { return fd_ >= 0; }
  // Closes the descriptor, which releases the lock. The file and its pid stay.
  void release() noexcept;
  // Removes the lock file (and its gate) while the lock is still held (best effort: a file that cannot be removed
  // stays, as after release()), then releases it; for a repository that leaves nothing behind.
  void release_and_remove() noexcept;

 private:
  std::filesystem::path path_;
  std::filesystem::path gate_;
  int fd_ = -1;
};

// Takes the repository's build lock for the life of the returned guard.
BuildLock build_lock(std::string_view slug, const Options& options = {});

// Probes the lock without creating anything (neither the lock file, its gate nor a directory), and
// without waiting beyond the gate. Concurrent probes never see each other as holders, and pass the
// gate together. A lock file that
// is missing or cannot be opened reads as free; only "would block" reads as held; any other lock
// failure propagates. A file removed while it was probed is probed again at the path.
LockProbe lock_state(std::string_view slug, const Options& options = {});

namespace detail {
// The pid in the first 32 bytes of the lock file, or absent. Never fails.
std::optional<int64_t> read_pid(int fd);
}  // namespace detail

inline constexpr int STARTUP_GRACE_SECONDS = 120;

struct LaunchRecord {
  timeutil::TimePoint started_at{};
  std::string log;
  // The log's size when the record was written: where the launched run's own output begins (the
  // log holds the output of earlier runs before it). 0 in a record written without it.
  int64_t log_offset = 0;
  bool operator==(const LaunchRecord&) const = default;
};

// Writes {"started_at": "<now>", "log": "<log_path>", "log_offset": <the log's size now, 0 when
// it does not exist>} (ASCII, no line break) through an exclusive
// owner-only temporary file in the record's directory, renamed into place. On failure nothing is
// left behind and the earlier record stays.
void write_launch_record(std::string_view slug, const std::filesystem::path& log_path,
                         const Options& options = {});
// The record, or absent when it is missing or unreadable (not UTF-8, not JSON, not an object, a
// missing key, a started_at that is not a string or not a time).
std::optional<LaunchRecord> read_launch_record(std::string_view slug, const Options& options = {});
// Removes the launch record and the index log, best effort. The lock file stays.
void clear_job_files(std::string_view slug, const Options& options = {});

// What job_state needs of a started child in the spawning process.
class Reapable {
 public:
  virtual ~Reapable() = default;
  virtual pid_t pid() const = 0;
  // Absent while the child runs; otherwise its exit status (negative for a signal). Never waits;
  // reaps a child that has ended.
  virtual std::optional<int> poll() = 0;
};

// A process::Child as a Reapable.
class ChildReaper : public Reapable {
 public:
  explicit ChildReaper(process::Child& child) : child_(child) {}
  pid_t pid() const override { return child_.pid(); }
  std::optional<int> poll() override { return child_.poll(); }

 private:
  process::Child& child_;
};

inline const std::string STATE_RUNNING = "running";
inline const std::string STATE_STARTING = "starting";
inline const std::string STATE_FAILED_AT_STARTUP = "failed-at-startup";
inline const std::string STATE_ABANDONED = "abandoned";

struct JobState {
  std::string state;
  std::optional<int64_t> pid{};
  std::optional<int> exit_code{};
  std::optional<std::string> log{};
  bool operator==(const JobState&) const = default;
};

struct JobStateOptions {
  // Whether a published snapshot was found and opened. An abandoned run reads as abandoned either
  // way, so that an older snapshot served meanwhile does not hide it.
  bool indexed = false;
  // The registry row's status and last update (absent when there is no row).
  std::optional<std::string> registry_status{};
  std::optional<timeutil::TimePoint> registry_updated_at{};
  // The retained handle of the started child, in the spawning process only.
  Reapable* child = nullptr;
  std::optional<std::filesystem::path> root{};
  // The clock for the start-up window; absent means now.
  std::optional<timeutil::TimePoint> now{};
};

// The state of the repository's in-flight index run, or absent when none is in flight. A row left at
// "indexing" with the lock free and no current launch record is "abandoned", whether or not an
// older snapshot is still published.
std::optional<JobState> job_state(std::string_view slug, const JobStateOptions& options);

struct ShownOptions {
  // The retained handle of a started child, in the spawning process only.
  Reapable* child = nullptr;
  std::optional<std::filesystem::path> root{};
};

// The registry row as status readers show it. A row at "indexing" shows the commit of the snapshot
// served meanwhile (from the published metadata; absent when nothing is published). When its run is
// no longer in flight (job_state reads "abandoned": the lock is free and no current launch record
// covers it), it shows as registry::INTERRUPTED_STATUS with the reason "the last index run did not
// finish; the snapshot of <commit> is still served" ("...; the snapshot published before it is still
// served" when its commit is unknown, "...; nothing is published yet" without one). Every other row
// comes back unchanged, and so does the status when the run state cannot be derived.
registry::RegisteredRepo shown_run_state(registry::RegisteredRepo row, const ShownOptions& options = {});

}  // namespace tavrin::jobs
