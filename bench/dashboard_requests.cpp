// Requests per second and latency of the dashboard's repository list (or, with --slice, of a
// source slice of about a mebibyte), next to a static file served by `python3 -m http.server` as a
// yardstick.
//
//   bench_dashboard_requests [--repos N] [--clients N] [--seconds S] [--slice 1] [--program PATH]
//
// --slice 1 gives the first repository a text file of 40,000 lines of code-like text and asks for
// all of it (the answer is cut at the slice's budget). --program runs another build's `tavrin`
// (for a comparison with an earlier build) instead of the one beside this program.
//
// Indexes N small repositories (default 20) into a fresh data directory with real index runs, starts
// the built `tavrin dashboard --port 0 --no-open` (the program beside this one), and runs C clients
// (default 32), each on one keep-alive connection, sending GET /api/repos back to back for S seconds
// (default 10) after a one-second warm-up. The same clients then fetch a file holding the same
// bytes from `python3 -m http.server --protocol HTTP/1.1`. Reported: requests per second and the
// median and 99th-percentile latency of each. zoekt-git-index must be on PATH (or in
// $TAVRIN_TOOLS_PREFIX/bin, else $HOME/.local/share/tavrin-tools/bin) for the index runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <vector>

#include "tavrin/common/process.h"
#include "tavrin/conductor/conductor.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace conductor = tavrin::conductor;
namespace process = tavrin::process;
using bench::Clock;

namespace {

void make_repo(const fs::path& dir, int n) {
  bench::write_file(dir / "pkg" / "__init__.py", "");
  bench::write_file(dir / "pkg" / "shapes.py", "class Shape" + std::to_string(n) + ":\n    def area(self):\n        return " +
                                       std::to_string(n) + "\n");
  bench::write_file(dir / "README.md", "# repo " + std::to_string(n) + "\n");
  bench::git(dir, {"init", "-q"});
  bench::git(dir, {"add", "-A"});
  bench::git(dir, {"commit", "-q", "-m", "sources"});
}

using Connection = bench::HttpConnection;

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
  long requests = 0;
  // CPU time the server process spent per request, which a busy machine does not inflate as it
  // does the latency; 0 when /proc does not tell.
  double cpu_ms = 0;
};

// User and system CPU time of `pid` in milliseconds (fields 14 and 15 of /proc/<pid>/stat).
double process_cpu_ms(pid_t pid) {
  const std::string stat = bench::file_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t after = stat.rfind(')');
  if (after == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t pos = after + 2;
  while (pos < stat.size()) {
    const std::size_t end = std::min(stat.find(' ', pos), stat.size());
    fields.push_back(stat.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Figures load(int port, const std::string& path, int clients, double seconds, pid_t server) {
  const double cpu_before = process_cpu_ms(server);
  bench::HttpLoad load = bench::http_load(port, path, clients, seconds);
  Figures f;
  f.failures = load.failures;
  if (load.requests > 0) f.cpu_ms = (process_cpu_ms(server) - cpu_before) / static_cast<double>(load.requests);
  if (load.latencies_ms.empty()) return f;
  f.per_second = static_cast<double>(load.latencies_ms.size()) / seconds;
  f.p50_ms = bench::percentile(load.latencies_ms, 0.5);
  f.p99_ms = bench::percentile(std::move(load.latencies_ms), 0.99);
  return f;
}

using Started = bench::StartedServer;
using bench::start_server;

void report(const char* name, const Figures& f) {
  std::printf("| %-40s | %10.0f | %8.2f | %8.2f | %11.3f | %8ld |\n", name, f.per_second, f.p50_ms, f.p99_ms,
              f.cpu_ms, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  int repos = 20, clients = 32;
  double seconds = 10;
  bool slice = false;
  fs::path program = bench::self_dir() / "tavrin";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--repos") repos = std::atoi(argv[i + 1]);
    else if (opt == "--clients") clients = std::atoi(argv[i + 1]);
    else if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (opt == "--slice") slice = std::atoi(argv[i + 1]) != 0;
    else if (opt == "--program") program = argv[i + 1];
  }
  bench::put_tools_on_path();
  if (!process::which("zoekt-git-index")) {
    std::fprintf(stderr, "zoekt-git-index is not installed (run ./setup.sh)\n");
    return 2;
  }

  const fs::path data = bench::make_temp_dir("tavrin-bench-dashboard-data-");
  const fs::path sources = bench::make_temp_dir("tavrin-bench-dashboard-repos-");
  const fs::path out = bench::make_temp_dir("tavrin-bench-dashboard-out-");
  std::fprintf(stderr, "indexing %d repositories...\n", repos);
  for (int n = 0; n < repos; ++n) {
    const std::string slug = "repo" + std::to_string(n);
    if (slice && n == 0) {
      std::string text;
      for (int line = 1; line <= 40000; ++line) {
        text += "    result_" + std::to_string(line) + " = compute(\"value\", index=" + std::to_string(line) +
                ")  # \xc3\xa9t\xc3\xa9\n";
      }
      bench::write_file(sources / slug / "big.txt", text);
    }
    make_repo(sources / slug, n);
    conductor::index_repo(sources / slug,
                          {.slug = slug, .root = data, .semantic = false, .console = [](const std::string&) {}});
  }

  process::Environment env = process::current_environment();
  env["TAVRIN_DATA_DIR"] = data.string();
  Started dash = start_server({program.string(), "dashboard", "--port", "0", "--no-open"}, env, out / "dashboard",
                              "http://127.0.0.1:");
  // The bytes the yardstick serves: one answer of the same request.
  const std::string path = slice ? "/api/repos/repo0/file?p=big.txt&start=1&end=1000000" : "/api/repos";
  std::string body;
  Connection(dash.port).get("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &body);
  std::fprintf(stderr, "GET %s: %zu bytes\n", path.c_str(), body.size());
  const Figures ours = load(dash.port, path, clients, seconds, dash.child.pid());
  bench::stop_server(dash);

  const fs::path www = bench::make_temp_dir("tavrin-bench-dashboard-www-");
  bench::write_file(www / "repos.json", body);
  Started py = start_server({"python3", "-u", "-m", "http.server", "--protocol", "HTTP/1.1", "--bind", "127.0.0.1", "0"},
                            process::current_environment(), out / "python", " port ", www);
  const Figures yardstick = load(py.port, "/repos.json", clients, seconds, py.child.pid());
  bench::stop_server(py);

  std::printf("%d repositories, %d keep-alive clients, %.0f s\n\n", repos, clients, seconds);
  std::printf("| %-40s | %10s | %8s | %8s | %11s | %8s |\n", "server", "req/s", "p50 ms", "p99 ms", "cpu ms/req",
              "failures");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(12, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(13, '-').c_str(),
              std::string(10, '-').c_str());
  report(slice ? "tavrin dashboard GET source slice" : "tavrin dashboard GET /api/repos", ours);
  report("python3 -m http.server, same bytes", yardstick);
  fs::remove_all(data);
  fs::remove_all(sources);
  fs::remove_all(out);
  fs::remove_all(www);
  return 0;
}
