#include "tavrin/common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tavrin/common/interrupt.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"

extern char** environ;

namespace tavrin::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultPath = "/bin:/usr/bin";  // Python's os.defpath

// --- small descriptor helpers ---------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(errno, std::string("pipe2 failed"), true);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_cloexec(const char* path, int flags, mode_t mode = 0644) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OSError(errno, std::string(path));
  return Fd(fd);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

constexpr int kInterruptPollMs = 250;

// Blocking waitpid, EINTR-safe.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OSError(errno, std::string("waitpid failed"), true);
  }
  return decode_status(status);
}

// Waits until the child has ended or the deadline passes; absent on time-out.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Fd guard(pidfd);
  auto sleep_for = std::chrono::microseconds(500);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) throw OSError(errno, std::string("waitpid failed"), true);
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(sleep_for, deadline - now));
      sleep_for = std::min<std::chrono::microseconds>(sleep_for * 2, std::chrono::milliseconds(20));
    }
  }
}

// --- child start ------------------------------------------------------------------------------------

enum class StdinMode { DevNull, Fd };

struct StartSpec {
  const std::vector<std::string>* argv = nullptr;
  const std::optional<std::filesystem::path>* cwd = nullptr;
  const std::optional<Environment>* env = nullptr;
  int stdin_fd = -1;   // descriptor to become 0 (-1: leave the parent's)
  int stdout_fd = -1;  // descriptor to become 1 (-1: leave the parent's)
  int stderr_fd = -1;  // descriptor to become 2
  bool new_process_group = false;
  bool new_session = false;
  // The child is killed when the thread that started it ends, the whole process included.
  bool die_with_parent = false;
};

// What the child reports through the status pipe when it cannot start.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec, 3: setup
  int err;
};

std::vector<std::string> exec_candidates(const std::string& program, const Environment& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path_value = kDefaultPath;
  if (auto it = env.find("PATH"); it != env.end()) path_value = it->second;
  std::vector<std::string> out;
  for (const auto& dir : text::split(path_value, ':')) out.push_back(dir.empty() ? program : dir + "/" + program);
  return out;
}

// Closes every descriptor from `from` upward except `keep`; async-signal-safe.
void close_descriptors_from(int from, int keep) {
  bool done = false;
  if (keep >= from) {
    done = (keep == from || ::syscall(SYS_close_range, from, keep - 1, 0) == 0) &&
           ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0;
  } else {
    done = ::syscall(SYS_close_range, from, ~0U, 0) == 0;
  }
  if (done) return;
  // Fallback: walk /proc/self/fd with raw getdents64 (no allocation).
  const int dirfd = static_cast<int>(::syscall(SYS_open, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd < 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = from; fd < (max > 0 ? max : 65536); ++fd)
      if (fd != keep) ::close(fd);
    return;
  }
  alignas(8) char buf[4096];
  while (true) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
      int fd = 0;
      bool numeric = d->d_name[0] != '\0';
      for (const char* p = d->d_name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        fd = fd * 10 + (*p - '0');
      }
      if (numeric && fd >= from && fd != keep && fd != dirfd) ::close(fd);
      off += d->d_reclen;
    }
  }
  ::close(dirfd);
}

[[noreturn]] void child_fail(int status_fd, int stage, int err) {
  ChildFailure f{stage, err};
  const char* p = reinterpret_cast<const char*>(&f);
  size_t left = sizeof f;
  while (left > 0) {
    const ssize_t n = ::write(status_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

// Kills the caller's whole process group, the caller included.
void end_own_group(int) { ::kill(0, SIGKILL); }

// The supervisor of a child that leads its own group: it waits for the program and ends as the
// program ended, and kills the group when its parent dies (SIGTERM through PR_SET_PDEATHSIG).
[[noreturn]] void supervise_program(pid_t program) {
  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  // The same death, without a core file of the supervisor.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// Starts the child; throws ProgramNotFoundError / OSError when it cannot start.
pid_t start_child(const StartSpec& spec) {
  const auto& argv = *spec.argv;
  if (argv.empty()) throw ValueError("empty argument vector");
  // exec reads each argument only up to its first NUL: the program would see another argument.
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) throw ValueError("argument " + text::quote_literal(a) + " holds a NUL character");
  }
  const Environment env = spec.env->has_value() ? **spec.env : current_environment();

  // Everything the child needs is prepared before fork: the child allocates nothing.
  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> c_env;
  for (auto& s : env_strings) c_env.push_back(s.data());
  c_env.push_back(nullptr);
  const std::vector<std::string> candidates = exec_candidates(argv[0], env);
  std::vector<const char*> c_candidates;
  for (const auto& c : candidates) c_candidates.push_back(c.c_str());
  const std::string cwd = spec.cwd->has_value() ? (*spec.cwd)->string() : std::string();
  const bool has_cwd = spec.cwd->has_value();

  Pipe status = make_pipe();
  const pid_t parent = ::getpid();
  // The child is a copy of this process until it executes the program, and the supervisor of a
  // group never does: output still buffered here must not be written a second time, into the
  // child's output, by whatever flushes the copy.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw OSError(errno, std::string("fork failed"), true);
  if (pid == 0) {
    // --- child: async-signal-safe calls only ---
    const int sfd = status.write.get();
    // A child that leads its own group ends the whole group when the caller dies: the program's
    // own children (a ctags started by the shard indexer, a script started by an indexer) are in
    // it too, and would outlive a killed caller otherwise.
    const bool supervise = spec.die_with_parent && spec.new_process_group && !spec.new_session;
    if (spec.new_session) {
      if (::setsid() < 0) child_fail(sfd, 3, errno);
    } else if (spec.new_process_group) {
      if (::setpgid(0, 0) < 0) child_fail(sfd, 3, errno);
    }
    if (spec.die_with_parent) {
      if (supervise) {
        struct sigaction end;
        std::memset(&end, 0, sizeof end);
        end.sa_handler = end_own_group;
        if (::sigaction(SIGTERM, &end, nullptr) < 0) child_fail(sfd, 3, errno);
      }
      if (::prctl(PR_SET_PDEATHSIG, supervise ? SIGTERM : SIGKILL) < 0) child_fail(sfd, 3, errno);
      // A parent that died before the request took effect is no longer ours to follow.
      if (::getppid() != parent) {
        if (supervise) end_own_group(SIGTERM);
        ::_exit(127);
      }
    }
    // Lift the sources above 2 first, so that dup2 onto 0-2 never clobbers another source.
    int sources[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
    for (int& s : sources) {
      if (s < 0) continue;
      const int lifted = ::fcntl(s, F_DUPFD_CLOEXEC, 3);
      if (lifted < 0) child_fail(sfd, 3, errno);
      s = lifted;
    }
    for (int target = 0; target < 3; ++target) {
      if (sources[target] < 0) continue;
      if (::dup2(sources[target], target) < 0) child_fail(sfd, 3, errno);
    }
    if (has_cwd && ::chdir(cwd.c_str()) < 0) child_fail(sfd, 1, errno);
    close_descriptors_from(3, sfd);
    // Default dispositions Python restores, and an empty signal mask.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (supervise) {
      const pid_t program = ::fork();
      if (program < 0) child_fail(sfd, 3, errno);
      if (program > 0) {
        ::close(sfd);  // the program reports its own start failure
        supervise_program(program);
      }
      ::sigaction(SIGTERM, &dfl, nullptr);
    }
    int saved = 0;
    for (const char* candidate : c_candidates) {
      ::execve(candidate, c_argv.data(), c_env.data());
      if (errno != ENOENT && errno != ENOTDIR && saved == 0) saved = errno;
    }
    child_fail(sfd, 2, saved ? saved : ENOENT);
  }
  // --- parent ---
  status.write.reset();
  if (spec.new_process_group && !spec.new_session) ::setpgid(pid, pid);  // closes the race with the child
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(status.read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // exec succeeded: the close-on-exec status pipe closed
  wait_blocking(pid);
  if (got < sizeof failure) throw RuntimeError("child process failed before exec");
  if (failure.stage == 1) {
    if (failure.err == ENOENT) throw ProgramNotFoundError(failure.err, cwd);
    throw OSError(failure.err, cwd);
  }
  if (failure.stage == 2) {
    if (failure.err == ENOENT) throw ProgramNotFoundError(failure.err, argv[0]);
    throw OSError(failure.err, argv[0]);
  }
  throw OSError(failure.err, std::string("child set-up failed: ") + std::strerror(failure.err), true);
}

// A thread that lives as long as the process and runs what it is given, one task at a time, with
// every signal blocked. Never destroyed, so that it may still be waiting when the process exits.
class LifelongThread {
 public:
  pid_t run(const std::function<pid_t()>& task) {
    std::packaged_task<pid_t()> job(task);
    std::future<pid_t> done = job.get_future();
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return done.get();
  }

  // The thread of this process; a forked copy of the process makes its own (threads do not survive
  // a fork, and the copy's lock may have been taken when it was made).
  static LifelongThread& of_process() {
    static std::mutex lock;
    static LifelongThread* current = nullptr;
    std::lock_guard guard(lock);
    if (current == nullptr || current->owner_ != ::getpid()) current = new LifelongThread();
    return *current;
  }

 private:
  LifelongThread() : owner_(::getpid()) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { serve(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return !jobs_.empty(); });
      std::packaged_task<pid_t()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
    }
  }

  const pid_t owner_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> jobs_;  // guarded by lock_
};

pid_t on_lifelong_thread(const std::function<pid_t()>& task) { return LifelongThread::of_process().run(task); }

std::string format_seconds(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return json::python_float_repr(seconds);
}

std::string timeout_message(const std::vector<std::string>& argv, double seconds) {
  std::string list = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) list += ", ";
    list += text::quote_literal(argv[i]);
  }
  list += "]";
  return "Command '" + list + "' timed out after " + format_seconds(seconds) + " seconds";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

TimeoutExpired::TimeoutExpired(std::vector<std::string> argv_, double seconds_, std::string partial_stdout_,
                               std::string partial_stderr_)
    : Error(timeout_message(argv_, seconds_)),
      argv(std::move(argv_)),
      seconds(seconds_),
      partial_stdout(std::move(partial_stdout_)),
      partial_stderr(std::move(partial_stderr_)) {}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string RunResult::stdout_text() const { return text::decode_utf8_replace(stdout_bytes); }
std::string RunResult::stderr_text() const { return text::decode_utf8_replace(stderr_bytes); }

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  // Descriptors for the child's 0, 1, 2 (all close-on-exec in the parent).
  Fd in_child, out_child, err_child;
  Fd in_parent, out_parent, err_parent;
  if (options.input) {
    Pipe p = make_pipe();
    in_child = std::move(p.read);
    in_parent = std::move(p.write);
  } else {
    in_child = open_cloexec("/dev/null", O_RDONLY);
  }
  auto output = [](Output mode, Fd& child, Fd& parent) {
    switch (mode) {
      case Output::Capture: {
        Pipe p = make_pipe();
        child = std::move(p.write);
        parent = std::move(p.read);
        break;
      }
      case Output::DevNull: child = open_cloexec("/dev/null", O_WRONLY); break;
      case Output::Inherit: break;
    }
  };
  output(options.stdout_mode, out_child, out_parent);
  if (options.stderr_append)
    err_child = open_cloexec(options.stderr_append->c_str(), O_WRONLY | O_APPEND | O_CREAT);
  else
    output(options.stderr_mode, err_child, err_parent);

  StartSpec spec;
  spec.argv = &argv;
  spec.cwd = &options.cwd;
  spec.env = &options.env;
  spec.stdin_fd = in_child.get();
  spec.stdout_fd = out_child ? out_child.get() : -1;
  spec.stderr_fd = err_child ? err_child.get() : -1;
  spec.new_process_group = options.new_process_group || options.timeout.has_value();
  // run() waits for its child, so the child never needs to outlive the caller: if the caller is
  // killed, the child must not go on working (and writing) for nobody.
  spec.die_with_parent = true;
  const pid_t pid = start_child(spec);
  in_child.reset();
  out_child.reset();
  err_child.reset();

  const bool has_deadline = options.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? Clock::now() + *options.timeout : Clock::time_point::max();
  const double timeout_seconds = options.timeout ? static_cast<double>(options.timeout->count()) / 1000.0 : 0.0;

  RunResult result;
  const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  size_t written = 0;
  if (in_parent) {
    set_nonblocking(in_parent.get());
    if (input.empty()) in_parent.reset();
  }
  if (out_parent) set_nonblocking(out_parent.get());
  if (err_parent) set_nonblocking(err_parent.get());

  auto timed_out = [&]() -> TimeoutExpired {
    if (spec.new_process_group)
      ::kill(-pid, SIGKILL);
    else
      ::kill(pid, SIGKILL);
    wait_blocking(pid);
    return TimeoutExpired(argv, timeout_seconds, result.stdout_bytes, result.stderr_bytes);
  };
  // Ctrl-C during a command that polls for it: the child (and its group) goes with us.
  auto interrupted = [&]() -> Interrupted {
    if (spec.new_process_group)
      ::kill(-pid, SIGKILL);
    else
      ::kill(pid, SIGKILL);
    wait_blocking(pid);
    return Interrupted{};
  };

  {
    SigpipeGuard sigpipe;
    char buf[65536];
    while (in_parent || out_parent || err_parent) {
      pollfd fds[3];
      int n = 0;
      int idx_in = -1, idx_out = -1, idx_err = -1;
      if (in_parent) {
        idx_in = n;
        fds[n++] = pollfd{in_parent.get(), POLLOUT, 0};
      }
      if (out_parent) {
        idx_out = n;
        fds[n++] = pollfd{out_parent.get(), POLLIN, 0};
      }
      if (err_parent) {
        idx_err = n;
        fds[n++] = pollfd{err_parent.get(), POLLIN, 0};
      }
      if (interrupt::requested()) throw interrupted();
      // Bounded waits, so that a Ctrl-C that lands just before poll() is still seen promptly.
      int wait_ms = kInterruptPollMs;
      if (has_deadline) {
        const auto now = Clock::now();
        if (now >= deadline) throw timed_out();
        wait_ms = static_cast<int>(std::min<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, kInterruptPollMs));
      }
      const int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, std::string("poll failed"), true);
      }
      if (r == 0) continue;  // the deadline check above fires
      if (idx_in >= 0 && fds[idx_in].revents) {
        const size_t chunk = std::min<size_t>(input.size() - written, 65536);
        const ssize_t w = ::write(in_parent.get(), input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) in_parent.reset();
        } else if (w < 0 && errno == EPIPE) {
          in_parent.reset();  // the child stopped reading: like Python, ignore
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in_parent.reset();
        }
      }
      auto drain = [&](int idx, Fd& fd, std::string& sink) {
        if (idx < 0 || !fds[idx].revents) return;
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0)
          sink.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
          fd.reset();
      };
      drain(idx_out, out_parent, result.stdout_bytes);
      drain(idx_err, err_parent, result.stderr_bytes);
    }
  }

  while (true) {
    if (interrupt::requested()) throw interrupted();
    const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(kInterruptPollMs));
    if (auto status = wait_until(pid, slice)) {
      result.returncode = *status;
      return result;
    }
    if (has_deadline && Clock::now() >= deadline) throw timed_out();
  }
}

std::optional<std::filesystem::path> which(const std::string& program, const std::optional<std::string>& path_value) {
  auto executable_file = [](const std::string& p) {
    struct stat st;
    return ::access(p.c_str(), X_OK) == 0 && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (executable_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  std::string path;
  if (path_value) {
    path = *path_value;
  } else if (const char* env_path = ::getenv("PATH")) {
    path = env_path;
  } else {
    path = kDefaultPath;
  }
  if (path.empty()) return std::nullopt;
  for (const auto& dir : text::split(path, ':')) {
    const std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (executable_file(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// --- Child ------------------------------------------------------------------------------------------

std::optional<int> Child::poll() {
  if (status_) return status_;
  if (pid_ <= 0) throw RuntimeError("no child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode_status(status);
  else if (r < 0) throw OSError(errno, std::string("waitpid failed"), true);
  return status_;
}

int Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) throw RuntimeError("no child process");
  status_ = wait_blocking(pid_);
  return *status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) throw RuntimeError("no child process");
  status_ = wait_until(pid_, Clock::now() + limit);
  return status_;
}

void Child::send_signal(int sig) {
  // A child already reaped is never signalled: its pid may belong to another process by now.
  if (status_ || pid_ <= 0) return;
  if (poll()) return;
  ::kill(pid_, sig);
}

void Child::send_signal_group(int sig) {
  if (status_ || pid_ <= 0) return;
  if (poll()) return;
  ::kill(-pid_, sig);
}

void Child::terminate() { send_signal(SIGTERM); }
void Child::kill() { send_signal(SIGKILL); }

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Fd in_child = open_cloexec("/dev/null", O_RDONLY);
  Fd out_child = options.stdout_append
                     ? open_cloexec(options.stdout_append->c_str(), O_WRONLY | O_APPEND | O_CREAT)
                     : open_cloexec("/dev/null", O_WRONLY);
  Fd err_child = options.stderr_append
                     ? open_cloexec(options.stderr_append->c_str(), O_WRONLY | O_APPEND | O_CREAT)
                     : open_cloexec("/dev/null", O_WRONLY);
  StartSpec spec;
  spec.argv = &argv;
  spec.cwd = &options.cwd;
  spec.env = &options.env;
  spec.stdin_fd = in_child.get();
  spec.stdout_fd = out_child.get();
  spec.stderr_fd = err_child.get();
  spec.new_session = options.new_session;
  spec.new_process_group = options.new_process_group;
  if (!options.end_with_caller) return Child(start_child(spec));
  // The parent-death signal follows the thread that forked the child: forked by a thread that
  // lives as long as the process, the child gets it only when the whole process ends.
  spec.die_with_parent = true;
  return Child(on_lifelong_thread([&spec] { return start_child(spec); }));
}

// --- ReapedChild --------------------------------------------------------------------------------------

struct ReapedChild::State {
  pid_t pid = -1;
  std::mutex lock;
  std::optional<int> status;   // guarded by lock
  std::exception_ptr failure;  // guarded by lock: the child could not be waited for
};

namespace {

// Reaps the child of `state` if it has ended; called with the state's lock held, so that the
// thread and poll() never both reap it.
void reap_if_ended(ReapedChild::State& state);

}  // namespace

ReapedChild::ReapedChild(Child child) : state_(std::make_shared<State>()) {
  state_->pid = child.pid();
  if (const auto status = child.poll()) {
    state_->status = status;
    return;
  }
  try {
    // The thread only waits for the end (WNOWAIT); reaping happens under the lock, by whichever of
    // the thread and poll() comes first.
    std::thread([state = state_] {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      std::lock_guard guard(state->lock);
      reap_if_ended(*state);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own, the child is reaped when somebody asks.
  }
}

pid_t ReapedChild::pid() const noexcept { return state_->pid; }

std::optional<int> ReapedChild::poll() const {
  std::lock_guard guard(state_->lock);
  reap_if_ended(*state_);
  if (state_->failure) std::rethrow_exception(state_->failure);
  return state_->status;
}

namespace {

void reap_if_ended(ReapedChild::State& state) {
  if (state.status || state.failure) return;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state.pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == state.pid) {
    state.status = decode_status(raw);
  } else if (r < 0) {
    state.failure = std::make_exception_ptr(OSError(errno, std::string("waitpid failed"), true));
  }
}

}  // namespace

bool pid_running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  if (pid <= 0) return true;
  // The state follows the command name, which may hold ')' itself: read after the last one.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ESRCH;  // without /proc, the signal's answer stands
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return n < 0 && errno != ESRCH;
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) return true;
  const char state = stat[close_paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tavrin::process
