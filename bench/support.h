#pragma once
// Helpers the benches share: clocks and percentiles, scratch directories, the programs and the test
// model that setup.sh installs (under $TAVRIN_TOOLS_PREFIX, else $HOME/.local/share/tavrin-tools),
// checked runs of git and other programs, and loopback ports. A bench that cannot set itself up
// says why on standard error and exits with status 2.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/process.h"

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
double ms_since(Clock::time_point start);

// The calling thread's CPU time in seconds: tells a thread's own work apart from waiting for a CPU
// on a loaded machine.
double thread_cpu_seconds();

// The value at fraction `p` (0 to 1) of `values` once sorted: index min(n - 1, p * n); 0 when there
// are none.
double percentile(std::vector<double> values, double p);

// A new, empty directory <temp>/<prefix>XXXXXX (the temporary directory follows TMPDIR).
std::filesystem::path make_temp_dir(const std::string& prefix);

// $TAVRIN_TOOLS_PREFIX, else $HOME/.local/share/tavrin-tools.
std::filesystem::path tools_prefix();

// Where setup.sh installs the test embedding model (all-MiniLM-L6-v2); it may be absent.
std::filesystem::path test_model_dir();

// An executable called `name`: on PATH first, then in tools_prefix()/bin.
std::optional<std::filesystem::path> find_tool(const std::string& name);

// Puts tools_prefix()/bin on this process's PATH, ahead of the rest or after it, when that
// directory exists. Call it before starting threads.
enum class PathPlace { First, Last };
void put_tools_on_path(PathPlace place = PathPlace::First);

// The directory of this program, where the other built programs are; the current directory when
// /proc cannot tell.
std::filesystem::path self_dir();

// Runs `argv`; when it fails, prints "<program> failed:" and its standard error, and exits.
void must(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = std::nullopt);

// `git -C repo args...` under a fixed author; a failure as in must().
void git(const std::filesystem::path& repo, const std::vector<std::string>& args);

// A loopback port that was free a moment ago: the tests' free_port.
int free_port();

// One keep-alive HTTP/1.1 connection to a loopback port that sends requests and reads each response
// by its Content-Length. Failures throw std::runtime_error.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The status of the response to `request` (a whole request's bytes); its body into `body` when
  // given.
  int get(const std::string& request, std::string* body = nullptr);

 private:
  void fill();
  int fd_;
  std::string buffer_;
};

// GET `path` back to back over `clients` keep-alive connections to a loopback port for `seconds`,
// after a one-second warm-up: the latency in milliseconds of each request sent after the warm-up,
// and the count of every request sent and of those that failed (a status other than 200, or a
// connection lost).
struct HttpLoad {
  std::vector<double> latencies_ms;
  long requests = 0;
  long failures = 0;
};
HttpLoad http_load(int port, const std::string& path, int clients, double seconds);

// Writes `bytes` to `path`, making its directories.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The bytes of `path`; "" when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// A server program started by start_server, and the loopback port it said it listens on.
struct StartedServer {
  process::Child child;
  int port = 0;
};

// Starts `argv` with its standard output appended to `out` (standard error to `out`.err) and waits
// for `marker` followed by a port number there; says why on standard error and exits with status 2
// when the program ends or does not say so within 30 seconds.
StartedServer start_server(const std::vector<std::string>& argv, const process::Environment& env,
                           const std::filesystem::path& out, const std::string& marker,
                           const std::optional<std::filesystem::path>& cwd = std::nullopt);
// SIGINT, then a kill after 10 seconds.
void stop_server(StartedServer& server);

// Prints "usage: <program> <arguments>" on standard error and exits.
[[noreturn]] void usage(const char* program, const char* arguments);

}  // namespace tavrin::bench
