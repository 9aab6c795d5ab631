// The cost of reading status, paired against another build of tavrin on the same machine and the
// same repositories: getIndexStatus over MCP (tavrin-mcp over standard input and output) and the
// dashboard's /api/repos and /api/repos/<slug> (`tavrin dashboard --port 0 --no-open`).
//
//   bench_status_cost --previous DIR [--current DIR] [--repos N] [--files N] [--calls N]
//                     [--clients N] [--seconds S] [--rounds N] [--zoekt]
//
// DIR is the build directory of the other build (its `tavrin` and `tavrin-mcp`); --current defaults
// to the directory of this program. N small Python repositories (default 5, of --files files each,
// default 40) are indexed by each build's own `tavrin index --no-scip --no-semantic` into a data
// directory of its own, so that each reads what it wrote. Each build gets a zoekt port of its own on
// which nothing listens, so that no web server of another process is asked.
//
// getIndexStatus: one tavrin-mcp of each build, the calls alternating between the two (each call
// names the next repository in turn), --calls per build (default 2000) after 50 warm-up calls each.
// Reported: p50 and p99 per build, and the p50 ratio (current / previous).
// Dashboard: one dashboard of each build; each round loads the previous build's, then the current
// one's, with --clients keep-alive clients (default 32) sending GET back to back for --seconds
// (default 5) after a one-second warm-up; --rounds rounds (default 3). Reported: the median over the
// rounds of requests per second and p50 latency per build, and the throughput ratio. Rows: /api/repos
// with the clients, /api/repos with one client, /api/repos/<slug> with the clients.
//
// With --zoekt, each build's zoekt web server is running throughout (started by one searchCode call
// of its tavrin-mcp, which stays up until the end), so that the search coverage is asked of it as it
// is on a machine where the search has been used; without it, nothing listens on the zoekt ports.
// The calls begin once the files of the index runs are older than the web server's load grace.
//
// Run it from a RelWithDebInfo build on a quiet machine; zoekt-git-index must be on PATH (or in
// $TAVRIN_TOOLS_PREFIX/bin, else $HOME/.local/share/tavrin-tools/bin) for the index runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/common/process.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace process = tavrin::process;
using bench::Clock;
using tavrin::json::Json;

namespace {

void make_repo(const fs::path& dir, int n, int files) {
  bench::write_file(dir / "pkg" / "__init__.py", "");
  for (int f = 0; f < files; ++f) {
    const std::string k = std::to_string(f);
    bench::write_file(dir / "pkg" / ("mod" + k + ".py"), "def func" + k + "(x):\n    return x + " + k + "\n\n\nclass Kind" + k +
                                                 ":\n    def run(self):\n        return func" + k + "(" +
                                                 std::to_string(n) + ")\n");
  }
  bench::write_file(dir / "README.md", "# repo " + std::to_string(n) + "\n");
  bench::git(dir, {"init", "-q"});
  bench::git(dir, {"add", "-A"});
  bench::git(dir, {"commit", "-q", "-m", "sources"});
}

// One build under measurement: its programs and its own data directory.
struct Build {
  std::string name;
  fs::path dir;
  fs::path data;
  int zoekt_port = 0;

  process::Environment env() const {
    process::Environment env = process::current_environment();
    env["TAVRIN_DATA_DIR"] = data.string();
    env["TAVRIN_ZOEKT_PORT"] = std::to_string(zoekt_port);
    return env;
  }
};

// ---- MCP over standard input and output ------------------------------------------------------------

class McpServer {
 public:
  McpServer(const fs::path& program, const process::Environment& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program.string();
    char* argv[] = {prog.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    call("initialize", Json{{"protocolVersion", "2025-06-18"},
                            {"capabilities", Json::object()},
                            {"clientInfo", Json{{"name", "bench"}, {"version", "1"}}}});
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~McpServer() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  Json call(const std::string& method, const Json& params) {
    const int id = ++next_id_;
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      Json message = tavrin::json::parse(read_line());
      if (message.contains("id") && message["id"] == id) return message;
    }
  }

 private:
  void send(const Json& message) {
    const std::string line = tavrin::json::dumps(message) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  }
  std::string read_line() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("tavrin-mcp closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 0;
  std::string buffer_;
};

// ---- HTTP ---------------------------------------------------------------------------------------

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  long failures = 0;
};

Figures load(int port, const std::string& path, int clients, double seconds) {
  const bench::HttpLoad load = bench::http_load(port, path, clients, seconds);
  return Figures{.per_second = static_cast<double>(load.latencies_ms.size()) / seconds,
                 .p50_ms = bench::percentile(load.latencies_ms, 0.5),
                 .failures = load.failures};
}

using Dashboard = bench::StartedServer;

Dashboard start_dashboard(const Build& build, const fs::path& out) {
  return bench::start_server({(build.dir / "tavrin").string(), "dashboard", "--port", "0", "--no-open"}, build.env(),
                             out, "http://127.0.0.1:");
}

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

void print_row(const std::string& name, double previous, double current, const char* unit) {
  std::printf("| %-44s | %10.2f | %10.2f | %6.2fx |\n", (name + " (" + unit + ")").c_str(), previous, current,
              previous > 0 ? current / previous : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> previous_dir;
  fs::path current_dir = bench::self_dir();
  int repos = 5, files = 40, calls = 2000, clients = 32, rounds = 3;
  double seconds = 5;
  bool zoekt = false;
  const char* usage = "--previous DIR [--current DIR] [--repos N] [--files N] [--calls N] [--clients N] "
                      "[--seconds S] [--rounds N] [--zoekt]";
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--zoekt") {
      zoekt = true;
      continue;
    }
    if (i + 1 >= argc) bench::usage(argv[0], usage);
    const char* value = argv[++i];
    if (opt == "--previous") previous_dir = fs::absolute(value);
    else if (opt == "--current") current_dir = fs::absolute(value);
    else if (opt == "--repos") repos = std::atoi(value);
    else if (opt == "--files") files = std::atoi(value);
    else if (opt == "--calls") calls = std::atoi(value);
    else if (opt == "--clients") clients = std::atoi(value);
    else if (opt == "--seconds") seconds = std::atof(value);
    else if (opt == "--rounds") rounds = std::atoi(value);
    else bench::usage(argv[0], usage);
  }
  if (!previous_dir) bench::usage(argv[0], usage);
  bench::put_tools_on_path();
  if (!process::which("zoekt-git-index")) {
    std::fprintf(stderr, "zoekt-git-index is not installed (run ./setup.sh)\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  const fs::path scratch = bench::make_temp_dir("tavrin-bench-status-");
  std::vector<Build> builds = {
      Build{.name = "previous", .dir = *previous_dir, .data = scratch / "data-previous", .zoekt_port = bench::free_port()},
      Build{.name = "current", .dir = current_dir, .data = scratch / "data-current", .zoekt_port = bench::free_port()},
  };
  std::vector<std::string> slugs;
  for (int n = 0; n < repos; ++n) {
    slugs.push_back("repo" + std::to_string(n));
    make_repo(scratch / "sources" / slugs.back(), n, files);
  }
  for (const Build& build : builds) {
    std::fprintf(stderr, "indexing %d repositories with the %s build...\n", repos, build.name.c_str());
    for (const std::string& slug : slugs) {
      const process::RunResult r =
          process::run({(build.dir / "tavrin").string(), "index", (scratch / "sources" / slug).string(), "--no-scip",
                        "--no-semantic"},
                       {.env = build.env()});
      if (r.returncode != 0) {
        std::fprintf(stderr, "tavrin index failed (%s build):\n%s\n", build.name.c_str(), r.stderr_text().c_str());
        return 2;
      }
    }
  }

  const auto indexed_at = std::chrono::steady_clock::now();

  // getIndexStatus, alternating between the builds call by call.
  std::vector<std::vector<double>> latencies(builds.size());
  std::vector<std::unique_ptr<McpServer>> servers;
  for (const Build& build : builds) servers.push_back(std::make_unique<McpServer>(build.dir / "tavrin-mcp", build.env()));
  // Files that changed moments ago are looked at afresh on every read (a snapshot's pointer and
  // metadata, shard files younger than the web server's load grace of 10 s, as they may still be
  // loading); status is mostly read long after an index run, when they are settled.
  std::this_thread::sleep_until(indexed_at + std::chrono::seconds(11));
  if (zoekt) {
    for (size_t b = 0; b < builds.size(); ++b) {
      const Json params{{"name", "searchCode"}, {"arguments", Json{{"query", "func1"}, {"repo", slugs.front()}}}};
      const Json answer = servers[b]->call("tools/call", params);
      if (!answer.contains("result") || answer["result"].value("isError", false)) {
        std::fprintf(stderr, "searchCode failed (%s build): %s\n", builds[b].name.c_str(),
                     tavrin::json::dumps(answer).c_str());
        return 2;
      }
    }
  }
  {
    for (int i = 0; i < 50 + calls; ++i) {
      const Json params{{"name", "getIndexStatus"}, {"arguments", Json{{"repo", slugs[i % slugs.size()]}}}};
      for (size_t b = 0; b < builds.size(); ++b) {
        const auto start = Clock::now();
        const Json answer = servers[b]->call("tools/call", params);
        const double ms = bench::ms_since(start);
        if (!answer.contains("result") || answer["result"].value("isError", false)) {
          std::fprintf(stderr, "getIndexStatus failed (%s build): %s\n", builds[b].name.c_str(),
                       tavrin::json::dumps(answer).c_str());
          return 2;
        }
        if (i >= 50) latencies[b].push_back(ms);
      }
    }
  }

  // The dashboard, one round of each build after the other.
  struct Row {
    std::string name;
    std::string path;
    int clients;
    std::vector<std::vector<double>> per_second, p50;
  };
  std::vector<Row> rows = {
      {"/api/repos, " + std::to_string(clients) + " clients", "/api/repos", clients, {{}, {}}, {{}, {}}},
      {"/api/repos, 1 client", "/api/repos", 1, {{}, {}}, {{}, {}}},
      {"/api/repos/" + slugs.front() + ", " + std::to_string(clients) + " clients", "/api/repos/" + slugs.front(),
       clients, {{}, {}}, {{}, {}}},
  };
  long failures = 0;
  {
    std::vector<Dashboard> dashboards;
    for (const Build& build : builds) dashboards.push_back(start_dashboard(build, scratch / ("dashboard-" + build.name)));
    for (int round = 0; round < rounds; ++round) {
      for (Row& row : rows) {
        for (size_t b = 0; b < builds.size(); ++b) {
          const Figures f = load(dashboards[b].port, row.path, row.clients, seconds);
          row.per_second[b].push_back(f.per_second);
          row.p50[b].push_back(f.p50_ms);
          failures += f.failures;
        }
      }
    }
    for (Dashboard& d : dashboards) bench::stop_server(d);
  }
  servers.clear();

  std::printf("%d repositories of %d files; getIndexStatus %d calls per build; dashboard %d rounds of %.0f s; "
              "zoekt web server %s\n\n",
              repos, files, calls, rounds, seconds, zoekt ? "running" : "not running");
  std::printf("| %-44s | %10s | %10s | %7s |\n", "measure", "previous", "current", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(9, '-').c_str());
  print_row("getIndexStatus p50", bench::percentile(latencies[0], 0.5), bench::percentile(latencies[1], 0.5), "ms");
  print_row("getIndexStatus p99", bench::percentile(latencies[0], 0.99), bench::percentile(latencies[1], 0.99), "ms");
  for (const Row& row : rows) {
    print_row(row.name, median(row.per_second[0]), median(row.per_second[1]), "req/s");
    print_row(row.name, median(row.p50[0]), median(row.p50[1]), "p50 ms");
  }
  if (failures != 0) std::printf("\n%ld failed requests\n", failures);
  fs::remove_all(scratch);
  return failures == 0 ? 0 : 2;
}
