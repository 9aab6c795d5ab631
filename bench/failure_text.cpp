// Cost of reading a failed step's output for the line that states its error, as a run does once
// when it records a failure (and as status reads did for rows stored before causes were kept).
//
//   bench_failure_text [--rounds N]
//
// Outputs: a Gradle failure, a Maven build log of 5,000 lines with its error near the end, a Go
// program's log, and one error line of 200,000 characters. Per output: microseconds per
// error_line() and per shown_reason() of its step's bare command, thread CPU time, best of N rounds
// (default 5) of enough calls to take a tenth of a second.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/common/failure_text.h"

#include "support.h"

using namespace tavrin;
using bench::thread_cpu_seconds;

namespace {

struct Output {
  const char* name;
  std::string text;
};

std::vector<Output> outputs() {
  std::string maven;
  for (int i = 0; i < 5000; ++i) {
    maven += "[INFO] Compiling module " + std::to_string(i) + " of the reactor with 12 source files to target\n";
  }
  maven += "[ERROR] Failed to execute goal org.apache.maven.plugins:maven-compiler-plugin:3.11.0:compile "
           "(default-compile) on project shapes: Compilation failure\n[ERROR] -> [Help 1]\n";
  std::string go;
  for (int i = 0; i < 200; ++i) go += "2026/12/18 02:13:28 attempting to index " + std::to_string(i) + " total files\n";
  go += "2026/12/18 02:13:29 indexGitRepo(/r, delta=false): getCommit(\"refs/heads/\", \"HEAD\"): "
        "reference not found\n";
  return {
      {"gradle",
       "FAILURE: Build failed with an exception.\n\n* What went wrong:\n"
       "Execution failed for task ':okio:compileKotlinJvm'.\n"
       "> Could not resolve all files for configuration ':okio:kotlinCompilerPluginClasspathJvmMain'.\n"
       "   > Could not find com.sourcegraph:semanticdb-kotlinc:0.4.0.\n     Searched in the following locations:\n"
       "       - https://repo.maven.apache.org/maven2/com/sourcegraph/semanticdb-kotlinc/0.4.0/x.pom\n\n"
       "* Try:\n> Run with --stacktrace option to get the stack trace.\n\nBUILD FAILED in 1m 51s\n"},
      {"maven-5000", maven},
      {"go-log", go},
      {"long-line", "error: cannot resolve " + std::string(200000, 'x') + "\n"},
  };
}

template <class F>
double micros_per_call(int rounds, F call) {
  int calls = 1;
  for (;;) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < calls; ++i) call();
    if (thread_cpu_seconds() - start >= 0.1) break;
    calls *= 2;
  }
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < calls; ++i) call();
    best = std::min(best, (thread_cpu_seconds() - start) / calls);
  }
  return best * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_failure_text [--rounds N]\n");
      return 2;
    }
  }
  const std::string step = "scip-java index failed (scip-java index --output /tmp/x/index.scip):";
  std::printf("%-12s %10s %14s %16s\n", "output", "bytes", "error_line us", "shown_reason us");
  for (const Output& o : outputs()) {
    const double line = micros_per_call(rounds, [&] { (void)failure_text::error_line(o.text); });
    const double reason = micros_per_call(rounds, [&] { (void)failure_text::shown_reason(step, o.text); });
    std::printf("%-12s %10zu %14.1f %16.1f\n", o.name, o.text.size(), line, reason);
  }
  return 0;
}
