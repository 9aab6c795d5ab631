// ZoektLifecycle: the one zoekt web server of a data directory, started on demand, shared through
// its pid file, and stopped by the process that started it: by its exit hook, or by the kernel
// when that process is killed.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/search/search.h"

namespace tavrin::search {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The longest wait, in the first polling round only, for a just-started child to exit.
constexpr auto SPAWN_SETTLE = std::chrono::milliseconds(2000);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto STOP_GRACE = std::chrono::milliseconds(5000);
constexpr auto DYING_GRACE = std::chrono::milliseconds(2000);
constexpr double HEALTH_PROBE_SECONDS = 1.0;
// A server found healthy is taken as healthy again for this long while its pid stays alive, so
// that back-to-back searches do not pay a health probe (a search of its own in zoekt) each.
constexpr auto HEALTH_MEMO = std::chrono::milliseconds(1000);
// The setting that chooses the web server's port.
const std::string PORT_SETTING = "TAVRIN_ZOEKT_PORT";

// Reads a whole file; absent when it does not exist. Other failures are OSError.
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw OSError(errno, path.string());
  }
  return fileio::read_all(fd, path);
}

// Writes the pid file (the decimal pid, no line end) through a temporary file renamed over it, so
// that a reader never sees it created but not yet written.
void write_pidfile(const fs::path& path, pid_t pid) {
  fileio::write_durably(path.string() + ".tmp-" + std::to_string(::getpid()), path, std::to_string(pid));
}

void remove_pidfile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path.string());
}

// Holds an exclusive flock on the start lock beside the pid file, so that processes sharing a data
// directory start the web server one at a time: whoever comes second finds the first one's server.
class StartLock {
 public:
  explicit StartLock(const fs::path& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw OSError(errno, path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw OSError(err, path.string());
    }
  }
  ~StartLock() { ::close(fd_); }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether something listens on the loopback port already: a bind of our own is refused. Only that
// answer counts as taken; any other failure says nothing about the port.
bool port_in_use(int port) {
  if (port < 1 || port > 65535) return false;
  const fileio::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

// The size of the log before a start, so that what this start wrote can be told from the output of
// earlier ones.
uint64_t log_size(const fs::path& log) {
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  return ec ? 0 : size;
}

// The line of this start's output that says why it could not listen: the last one about the address
// in use, else the last line that is not blank; empty when it wrote nothing.
std::string listen_failure_line(const fs::path& log, uint64_t start_offset) {
  std::optional<std::string> raw;
  try {
    raw = read_whole_file(log);
  } catch (const std::exception&) {
    return {};
  }
  if (!raw || raw->size() <= start_offset) return {};
  std::string last;
  for (const std::string& line : text::splitlines(text::decode_utf8_replace(std::string_view(*raw).substr(start_offset)))) {
    const std::string stripped = text::strip(line);
    if (stripped.empty()) continue;
    if (text::lower(stripped).find("address already in use") != std::string::npos) return stripped;
    last = stripped;
  }
  return last;
}

std::string format_seconds(double seconds) {
  // Python's str(float): at least one digit after the point.
  return json::python_float_repr(seconds);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ZoektLifecycle::State {
  fs::path index_dir;
  fs::path pidfile;
  fs::path log_path;
  int port = DEFAULT_ZOEKT_PORT;
  std::vector<std::string> argv_prefix;
  double health_timeout_seconds = 5.0;

  std::mutex mutex;
  // The server this object started last and still owns.
  std::optional<process::Child> own;
  // Servers started earlier whose handle `own` replaced (a time-out, or an owned server that failed
  // a check once): still stopped at exit.
  std::vector<process::Child> earlier;
  // The process that started the children: a forked copy of this process never signals them.
  pid_t starter = -1;
  // The server last found healthy, and when.
  pid_t healthy_pid = 0;
  Clock::time_point healthy_at{};

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  bool healthy(HttpClient* client = nullptr) const {
    if (port < 1 || port > 65535) return false;
    return detail::is_healthy(base_url(), client);
  }

  std::string program_text() const { return text::join(argv_prefix, " "); }

  // Whether `pid` is a running process. A server this process started is its child: once dead it
  // is reaped here (it would otherwise stay a zombie, which signal 0 still finds).
  bool running(pid_t pid) {
    if (starter == ::getpid()) {
      if (own && own->pid() == pid) return !own->poll();
      for (auto& child : earlier) {
        if (child.pid() == pid) return !child.poll();
      }
    }
    return detail::pid_alive(pid);
  }

  // Reaps the servers this process started that have ended, so that none stays a zombie.
  void reap_finished() {
    if (starter != ::getpid()) return;
    if (own) own->poll();
    std::erase_if(earlier, [](process::Child& child) { return child.poll().has_value(); });
  }

  // The base URL when the pid file names a running server that answers healthy (or answered within
  // the memo's time, unless `fresh_check`).
  std::optional<std::string> reusable(bool fresh_check) {
    const auto pid = detail::read_pidfile(pidfile);
    if (!pid || !running(*pid)) return std::nullopt;
    const auto now = Clock::now();
    if (!fresh_check && *pid == healthy_pid && now - healthy_at < HEALTH_MEMO) return base_url();
    if (!healthy()) return std::nullopt;
    healthy_pid = *pid;
    healthy_at = now;
    return base_url();
  }

  void stop_locked();
};

namespace {

// Every lifecycle that started a server, stopped by one exit hook. Never destroyed, so that the
// hook can run after static destructors.
struct ExitRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<ZoektLifecycle::State>> states;
};

ExitRegistry& exit_registry() {
  static ExitRegistry* registry = new ExitRegistry();
  return *registry;
}

void stop_all_at_exit() {
  std::vector<std::shared_ptr<ZoektLifecycle::State>> states;
  {
    std::lock_guard<std::mutex> lock(exit_registry().mutex);
    states = exit_registry().states;
  }
  for (const auto& state : states) {
    try {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stop_locked();
    } catch (...) {
      // An exit hook has nobody to report to.
    }
  }
}

void register_for_exit(const std::shared_ptr<ZoektLifecycle::State>& state) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stop_all_at_exit); });
  std::lock_guard<std::mutex> lock(exit_registry().mutex);
  for (const auto& s : exit_registry().states)
    if (s == state) return;
  exit_registry().states.push_back(state);
}

}  // namespace

void ZoektLifecycle::State::stop_locked() {
  if (starter != ::getpid()) {
    // A forked copy of the starting process: the children are not ours to signal or reap.
    own.reset();
    earlier.clear();
    return;
  }
  const bool own_running = own && !own->poll();
  std::vector<process::Child*> running;
  if (own_running) running.push_back(&*own);
  for (auto& child : earlier)
    if (!child.poll()) running.push_back(&child);
  for (auto* child : running) child->terminate();
  const auto deadline = Clock::now() + STOP_GRACE;
  for (auto* child : running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      child->kill();
      child->wait_for(std::chrono::milliseconds(1000));
    }
  }
  std::optional<pid_t> named;
  if (!own_running && !running.empty()) named = detail::read_pidfile(pidfile);
  bool remove = own_running;
  for (auto* child : running)
    if (named && *named == child->pid()) remove = true;
  own.reset();
  earlier.clear();
  if (remove) remove_pidfile(pidfile);
}

ZoektLifecycle::ZoektLifecycle(fs::path index_dir, fs::path data_dir, LifecycleOptions options)
    : state_(std::make_shared<State>()) {
  state_->index_dir = std::move(index_dir);
  state_->pidfile = config::zoekt_pidfile(data_dir);
  state_->log_path = config::zoekt_logfile(data_dir);
  state_->port = options.port ? *options.port : detail::default_port();
  if (!options.binary.empty()) {
    state_->argv_prefix = std::move(options.binary);
  } else if (const char* env = std::getenv("TAVRIN_ZOEKT_BIN")) {
    state_->argv_prefix = {std::string(env)};
  } else {
    state_->argv_prefix = {"zoekt-webserver"};
  }
  state_->health_timeout_seconds = options.health_timeout_seconds;
}

ZoektLifecycle::~ZoektLifecycle() = default;

std::string ZoektLifecycle::base_url() const { return state_->base_url(); }
int ZoektLifecycle::port() const { return state_->port; }
const std::vector<std::string>& ZoektLifecycle::argv_prefix() const { return state_->argv_prefix; }
const fs::path& ZoektLifecycle::pidfile() const { return state_->pidfile; }
const fs::path& ZoektLifecycle::log_path() const { return state_->log_path; }

std::optional<std::string> ZoektLifecycle::base_url_if_running(HttpClient* client) const {
  const std::optional<pid_t> pid = detail::read_pidfile(state_->pidfile);
  if (!pid || !detail::pid_alive(*pid) || !state_->healthy(client)) return std::nullopt;
  return state_->base_url();
}

std::optional<pid_t> ZoektLifecycle::owned_pid() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->own) return std::nullopt;
  return state_->own->pid();
}

std::string ZoektLifecycle::ensure_running() { return ensure(false); }

std::string ZoektLifecycle::recover() { return ensure(true); }

std::string ZoektLifecycle::ensure(bool fresh_check) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.reap_finished();
  if (auto url = s.reusable(fresh_check)) return *url;
  s.healthy_pid = 0;
  // A server of ours that stopped answering is most often on its way out (killed, crashing): give
  // it a moment to end, so that it is reaped now instead of staying a zombie until the next search,
  // and its port is free for the next one.
  if (fresh_check && s.starter == ::getpid() && s.own && !s.own->poll()) s.own->wait_for(DYING_GRACE);
  // Another process of the data directory may be starting one right now: wait for it, then look
  // again before starting one here.
  fs::create_directories(s.pidfile.parent_path());
  const StartLock start_lock(detail::start_lockfile(s.pidfile));
  if (auto url = s.reusable(true)) return *url;
  s.healthy_pid = 0;
  return start_locked();
}

std::string ZoektLifecycle::start_locked() {
  State& s = *state_;
  // Start a child: standard error appended to the log, standard input and output on /dev/null
  // (the MCP server's standard input is its protocol stream), in the caller's process group.
  std::vector<std::string> argv = s.argv_prefix;
  argv.insert(argv.end(), {"-index", s.index_dir.string(), "-rpc", "-listen",
                           "127.0.0.1:" + std::to_string(s.port)});
  process::SpawnOptions spawn_options;
  spawn_options.stderr_append = s.log_path;
  // Other processes use the server too, but it is this process's to stop: when this process is
  // killed, its exit hook never runs, and the server would be left to nobody. The next process
  // that needs one then starts its own.
  spawn_options.end_with_caller = true;
  const uint64_t log_offset = log_size(s.log_path);
  process::Child child = process::spawn(argv, spawn_options);

  // Own it; an earlier server of this object stays tracked.
  if (s.own && s.starter == ::getpid()) s.earlier.push_back(*s.own);
  s.own = child;
  s.starter = ::getpid();
  register_for_exit(state_);

  // Poll its health.
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(s.health_timeout_seconds, 0.0)));
  const auto deadline = s.health_timeout_seconds > 0 ? Clock::now() + timeout : Clock::now();
  bool settled = false;
  while (Clock::now() < deadline) {
    if (s.healthy()) {
      if (!settled && !s.own->poll()) s.own->wait_for(SPAWN_SETTLE);
      if (!s.own->poll()) {
        // Where its own lines begin, recorded before the pid file names it.
        detail::write_log_start(s.pidfile, s.own->pid(), log_offset);
        write_pidfile(s.pidfile, s.own->pid());
        s.healthy_pid = s.own->pid();
        s.healthy_at = Clock::now();
        return s.base_url();
      }
    }
    if (const auto code = s.own->poll()) {
      // The child exited: adopt a sibling's server or report the exit.
      const auto sibling = detail::read_pidfile(s.pidfile);
      if (sibling && *sibling != s.own->pid() && s.running(*sibling) && s.healthy()) {
        s.own.reset();
        return s.base_url();
      }
      std::string message = s.program_text() + " exited immediately with code " + std::to_string(*code) + " (port " +
                            std::to_string(s.port) + "; log: " + s.log_path.string() + ")";
      if (port_in_use(s.port)) {
        // The one cause a user must act on: say which setting moves the server, and show this
        // start's own line rather than the log of every earlier start.
        message += ": port " + std::to_string(s.port) + " on 127.0.0.1 is already in use \xE2\x80\x94 set " +
                   PORT_SETTING + " to a free port";
        const std::string cause = listen_failure_line(s.log_path, log_offset);
        if (!cause.empty()) message += "\nzoekt-webserver: " + cause;
        throw ZoektUnavailableError(message);
      }
      const std::string tail = detail::log_tail(s.log_path);
      if (!tail.empty()) message += "\nzoekt-webserver stderr tail:\n" + tail;
      throw ZoektUnavailableError(message);
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
    settled = true;
  }
  // Time-out: the child keeps running and stays owned.
  throw ZoektUnavailableError(s.program_text() + " did not become healthy within " +
                              format_seconds(s.health_timeout_seconds) + "s");
}

void ZoektLifecycle::stop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stop_locked();
}

// ---------------------------------------------------------------------------------------------

namespace detail {

int default_port() {
  const char* value = std::getenv(PORT_SETTING.c_str());
  if (value == nullptr || *value == '\0') return DEFAULT_ZOEKT_PORT;
  const auto parsed = timeutil::parse_int(value);
  if (!parsed || *parsed < INT_MIN || *parsed > INT_MAX) return DEFAULT_ZOEKT_PORT;
  return static_cast<int>(*parsed);
}

fs::path start_lockfile(const fs::path& pidfile) { return fs::path(pidfile.string() + ".lock"); }

void write_log_start(const fs::path& pidfile, pid_t pid, uint64_t offset) {
  const fs::path path(pidfile.string() + ".log-start");
  try {
    fileio::write_durably(path.string() + ".tmp-" + std::to_string(::getpid()), path,
                          std::to_string(pid) + " " + std::to_string(offset));
  } catch (const std::exception&) {
    // Without it, readers count no line of the log as the server's own.
  }
}

std::optional<uint64_t> read_log_start(const fs::path& pidfile, pid_t pid) {
  std::string raw;
  try {
    raw = fileio::read_file(fs::path(pidfile.string() + ".log-start"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const size_t space = raw.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::optional<int64_t> recorded_pid = timeutil::parse_int(raw.substr(0, space));
  const std::optional<int64_t> offset = timeutil::parse_int(raw.substr(space + 1));
  if (!recorded_pid || *recorded_pid != pid || !offset || *offset < 0) return std::nullopt;
  return static_cast<uint64_t>(*offset);
}

std::optional<pid_t> read_pidfile(const fs::path& pidfile) {
  const std::optional<std::string> raw = read_whole_file(pidfile);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  const auto parsed = timeutil::parse_int(text::strip(*raw));
  if (!parsed || *parsed < INT_MIN || *parsed > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*parsed);
}

// A server that ended and was not reaped yet (a zombie of its starter) still answers signal 0.
bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 && process::pid_running(pid); }

bool is_healthy(std::string_view base_url, HttpClient* client) {
  if (client) {
    const HttpClient::Result kept = client->get(base_url, "/healthz", HEALTH_PROBE_SECONDS);
    if (kept.status) return kept.status == 200;
    // The client dropped the failed connection: the retry connects afresh.
    return client->get(base_url, "/healthz", HEALTH_PROBE_SECONDS).status == 200;
  }
  HttpClient fresh;
  return fresh.get(base_url, "/healthz", HEALTH_PROBE_SECONDS).status == 200;
}

std::string log_tail(const fs::path& log, size_t limit) {
  std::optional<std::string> raw;
  try {
    raw = read_whole_file(log);
  } catch (const std::exception&) {
    return {};
  }
  if (!raw) return {};
  // Only the end is shown: decode a generous suffix (4 bytes per character at most, plus a few
  // bytes for a cut sequence and for CR LF pairs that become one character).
  std::string_view bytes(*raw);
  if (bytes.size() > limit * 8 + 8) bytes.remove_prefix(bytes.size() - (limit * 8 + 8));
  std::string decoded = text::decode_utf8_replace(bytes);
  std::string normalised;
  normalised.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(decoded[i]);
    }
  }
  const size_t length = text::codepoint_length(normalised);
  if (length <= limit) return normalised;
  return text::codepoint_slice(normalised, static_cast<int64_t>(length - limit));
}

}  // namespace detail

}  // namespace tavrin::search
