/*
 * Provides what the bench programs share: timing and percentiles, scratch files, tool lookup,
 * child processes and an HTTP load generator. Setup helpers such as must and start_server end the
 * process with status 2 when they fail, so their callers carry on without checking. The HTTP
 * client throws instead, and http_load turns that into a failure count for the client concerned. A
 * server is started first, its port is read from its captured output, the load runs against that
 * port on the loopback address, and stop_server ends the child.
 */
#include "support.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/ports.h"
#include "support/tools_prefix.h"
#include "tavrin/common/process.h"

namespace fs = std::filesystem;

namespace tavrin::bench {

namespace {

// Kept apart from 1, which bench_snapshot_build returns when a measured target is missed.
constexpr int SETUP_FAILED = 2;

}  // namespace

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts only CPU time of the calling thread, so a difference makes sense only between two
// readings on the same thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes the values by copy because it sorts them. The index is p times the count, rounded down and
// clamped to the last element: for 100 values, 0.5 gives index 50, 0.99 gives 99, and 1.0 would
// give 100 and is clamped to 99. An empty input gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, index)];
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so templ holds the real path afterwards.
  // Removing the directory is left to the caller.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(SETUP_FAILED);
  }
  return templ;
}

fs::path tools_prefix() {
  return testing::tools_prefix().value_or(fs::path("/") / ".local" / "share" / "tavrin-tools");
}

fs::path test_model_dir() { return tools_prefix() / "models" / "all-MiniLM-L6-v2"; }

// PATH wins over the tools prefix. A candidate in the prefix must be a regular file with execute
// permission; a missing one gives nullopt and not an exception.
std::optional<fs::path> find_tool(const std::string& name) {
  if (auto on_path = process::which(name)) return on_path;
  const fs::path candidate = tools_prefix() / "bin" / name;
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  return std::nullopt;
}

// Changes PATH for the whole process, so it belongs before threads are started, since setenv may
// not run alongside getenv in another thread. The place decides which copy of a tool wins when
// both have one. Without a bin directory PATH stays as it is.
void put_tools_on_path(PathPlace place) {
  const fs::path bin = tools_prefix() / "bin";
  std::error_code ec;
  if (!fs::is_directory(bin, ec)) return;
  const char* path = std::getenv("PATH");
  const std::string rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  const std::string value = place == PathPlace::First ? bin.string() + ":" + rest : rest + ":" + bin.string();
  ::setenv("PATH", value.c_str(), 1);
}

fs::path self_dir() {
  std::error_code ec;
  // The link names the running executable whatever the working directory is, which finds programs
  // built next to it. The current directory is the fallback when the link can't be read.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

void must(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd) {
  process::RunOptions options;
  options.cwd = cwd;
  const process::RunResult r = process::run(argv, options);
  if (r.returncode != 0) {
    std::fprintf(stderr, "%s failed:\n%s\n", argv[0].c_str(), r.stderr_text().c_str());
    std::exit(SETUP_FAILED);
  }
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
  // The identity is passed on the command line so that commits work on a machine with no git
  // configuration. These options must precede the subcommand, hence args are appended last.
  std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "user.name=bench", "-c",
                                   "user.email=bench@tavrin.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

int free_port() { return testing::free_port(); }

void usage(const char* program, const char* arguments) {
  std::fprintf(stderr, "usage: %s %s\n", program, arguments);
  std::exit(SETUP_FAILED);
}

HttpConnection::HttpConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Without TCP_NODELAY the kernel may hold back small writes, which would show up in the measured
  // latencies.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run for an object whose constructor throws, so the socket is closed
  // here by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
}

HttpConnection::~HttpConnection() { ::close(fd_); }

// Sends one complete request and blocks until its whole response is in. Bytes beyond the body stay
// in buffer_ for the next call on this connection. A response without Content-Length is taken to
// have an empty body.
int HttpConnection::get(const std::string& request, std::string* body) {
  // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would otherwise end the
  // program. A partial send counts as an error too.
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send");
  }
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
  const std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);
  std::size_t length = 0;
  // pos stands on the line break before a header, so the name starts at pos + 2 and the value at
  // pos + 17, after the 15 characters of "Content-Length:". stoul skips the space before the
  // digits.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    if (strncasecmp(head.c_str() + pos + 2, "Content-Length:", 15) == 0) length = std::stoul(head.substr(pos + 17));
  }
  while (buffer_.size() < length) fill();
  if (body != nullptr) *body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
  return std::stoi(head.substr(9, 3));
}

void HttpConnection::fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // An orderly close (0) is an error as well, because get calls this only while a response is
  // incomplete.
  if (n <= 0) throw std::runtime_error("connection closed");
  buffer_.append(chunk, static_cast<std::size_t>(n));
}

// Each client thread sends back to back on its own connection. Requests and failures are counted
// from the start, but latencies only for requests begun after the one-second warm-up. A request
// begun before the end is still finished and recorded.
HttpLoad http_load(int port, const std::string& path, int clients, double seconds) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::mutex lock;
  HttpLoad load;
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};
  const auto warm_until = Clock::now() + std::chrono::seconds(1);
  const auto until = warm_until + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // Samples are gathered per thread and merged once at the end, so the mutex does not disturb
      // the measurement. Being outside the try, they survive a broken connection.
      std::vector<double> mine;
      try {
        HttpConnection conn(port);
        for (;;) {
          const auto start = Clock::now();
          if (start >= until) break;
          const int status = conn.get(request);
          ++requests;
          if (status != 200) ++failures;
          if (start >= warm_until) mine.push_back(ms_since(start));
        }
      } catch (const std::exception&) {
        // An exception ends this client and counts as one failure; if it left the thread function,
        // it would terminate the program.
        ++failures;
      }
      std::lock_guard guard(lock);
      load.latencies_ms.insert(load.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  load.requests = requests.load();
  load.failures = failures.load();
  return load;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, which start_server relies on while the
// output file does not exist yet.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for the marker followed by a port number in the child's output. The search begins at the
// start of the file, so out must not hold a marker from an earlier run.
StartedServer start_server(const std::vector<std::string>& argv, const process::Environment& env,
                           const std::filesystem::path& out, const std::string& marker,
                           const std::optional<std::filesystem::path>& cwd) {
  process::SpawnOptions options;
  options.env = env;
  options.cwd = cwd;
  options.stdout_append = out;
  options.stderr_append = out.string() + ".err";
  StartedServer s{process::spawn(argv, options), 0};
  // 3000 tries with 10 ms between them give the server about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    const std::string text = file_text(out);
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
      const std::string rest = text.substr(at + marker.size());
      // The file may be read in the middle of a write. A digit must follow the marker and a
      // non-digit must come later, so "80" from a half-written "8080" is not taken as the port.
      if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) &&
          rest.find_first_not_of("0123456789") != std::string::npos) {
        s.port = std::stoi(rest);
        return s;
      }
    }
    if (s.child.poll()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "%s did not start:\n%s\n", argv[0].c_str(), file_text(out.string() + ".err").c_str());
  std::exit(2);
}

// SIGINT gives the server ten seconds to shut down by itself. After that it is killed, and the
// last wait collects its exit status.
void stop_server(StartedServer& server) {
  server.child.send_signal(SIGINT);
  if (!server.child.wait_for(std::chrono::seconds(10))) {
    server.child.kill();
    server.child.wait();
  }
}

}  // namespace tavrin::bench
