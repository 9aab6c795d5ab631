#pragma once
// Child processes from argument vectors (never a shell). Descriptors in the parent are O_CLOEXEC,
// children close every descriptor above 2, standard input is /dev/null unless input is piped on
// purpose, the program is looked up on the child's own PATH, and time-outs kill the process group.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/errors.h"

namespace tavrin::process {

// A program or working directory that does not exist:
// "[Errno 2] No such file or directory: '<program or cwd>'".
TAVRIN_ERROR_KIND(ProgramNotFoundError, OSError);

// "Command '<argv as list>' timed out after N seconds".
class TimeoutExpired : public Error {
 public:
  TimeoutExpired(std::vector<std::string> argv, double seconds, std::string partial_stdout,
                 std::string partial_stderr);
  const char* type_name() const noexcept override { return "TimeoutExpired"; }
  const std::vector<std::string> argv;
  const double seconds;
  const std::string partial_stdout;
  const std::string partial_stderr;
};

using Environment = std::map<std::string, std::string>;

// The current process's environment as a map.
Environment current_environment();

enum class Output { Capture, DevNull, Inherit };

struct RunOptions {
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // The child's whole environment; absent means the parent's.
  std::optional<Environment> env = std::nullopt;
  // Bytes piped to standard input; absent means /dev/null.
  std::optional<std::string> input = std::nullopt;
  // Absent means no limit. On expiry the process group is killed and TimeoutExpired thrown.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // When set, standard error is appended to this file (stderr_mode is ignored).
  std::optional<std::filesystem::path> stderr_append = std::nullopt;
  // Run the child in a process group of its own (always true when a timeout is given).
  bool new_process_group = true;
};

struct RunResult {
  // Exit status, or minus the signal number when a signal ended the child.
  int returncode = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Output decoded with replacement.
  std::string stdout_text() const;
  std::string stderr_text() const;
};

// The child is killed (SIGKILL) if the calling thread or the whole process dies first, so that a
// killed caller leaves no worker behind.
// Throws ProgramNotFoundError for a missing program or cwd, OSError for other start failures
// (e.g. "[Errno 13] Permission denied: 'prog'"), TimeoutExpired on time-out. Output is read until
// both pipes reach end of file (as Python's communicate), then the child is reaped.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Looks a program up on a PATH value (the child's); absent when not found or not executable.
// A name holding '/' is taken as a path. Like shutil.which: absent PATH value means the parent's
// PATH (else "/bin:/usr/bin"), an empty PATH finds nothing, an empty entry means the current directory.
std::optional<std::filesystem::path> which(const std::string& program,
                                           const std::optional<std::string>& path_value = std::nullopt);

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd = std::nullopt;
  std::optional<Environment> env = std::nullopt;
  // New session (setsid): detached from the terminal and the parent's process group.
  bool new_session = false;
  // A process group of its own (implied by new_session), so that send_signal_group reaches
  // the child's own children too.
  bool new_process_group = false;
  // Standard output and error: /dev/null unless a file to append to is given.
  std::optional<std::filesystem::path> stdout_append = std::nullopt;
  std::optional<std::filesystem::path> stderr_append = std::nullopt;
  // The child is killed (SIGKILL) when the calling process ends, however it ends, a kill -9
  // included; the end of the thread that started it does not count.
  bool end_with_caller = false;
};

// A running child that the caller tracks. Destroying it neither kills nor waits for the child.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const noexcept { return pid_; }
  // Non-blocking: the exit status once the child has ended (negative for a signal), else absent.
  std::optional<int> poll();
  int wait();
  // Waits up to the given time; absent when still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Signals are never sent to a child already reaped (its pid may have been reused).
  void send_signal(int sig);
  // Signals the child's process group (the child must lead one: new_session or new_process_group).
  void send_signal_group(int sig);
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

 private:
  pid_t pid_ = -1;
  std::optional<int> status_ = std::nullopt;
};

// Starts a child with standard input from /dev/null; throws ProgramNotFoundError when the program
// or cwd is missing (reported before returning, through a close-on-exec status pipe).
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A child that is reaped as soon as it ends, on a thread of its own, so that a child nobody asks
// about never stays a zombie (which would still read as a live process and hold its pid). The exit
// status is kept for poll(). Copies share the one child.
class ReapedChild {
 public:
  // Takes over waiting for `child`: nothing else may wait for it afterwards.
  explicit ReapedChild(Child child);
  pid_t pid() const noexcept;
  // The exit status (negative for a signal) once the child has ended, else absent. Never waits.
  std::optional<int> poll() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a process with this pid exists and has not ended. A zombie (ended, not yet reaped by its
// parent) has ended; a process of another user exists all the same. A pid of 0 or less asks about
// a process group, as kill() does.
bool pid_running(pid_t pid);

// Blocks SIGPIPE in the calling thread for its lifetime, so that writing to a pipe or socket whose
// reader went away gives EPIPE instead of ending the process; a SIGPIPE raised meanwhile is
// swallowed (one that was already pending is left alone).
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace tavrin::process
