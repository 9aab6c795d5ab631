#pragma once
// Running the built `tavrin` program as a user would, for the command-line and watch tests: the
// binary from the build directory (TAVRIN_BUILD_DIR, which ctest sets, else the configured binary
// directory), a data directory of the test's own through TAVRIN_DATA_DIR, and the installed external
// tools first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"

namespace tavrin::clitest {

namespace fs = std::filesystem;

inline fs::path tavrin_binary() {
  if (const char* dir = std::getenv("TAVRIN_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir) / "tavrin";
  }
  return fs::path(TAVRIN_BINARY_DIR) / "tavrin";
}

// The environment of a run: the test's own, minus the removed variable, with the data directory
// set and the tools directory first on PATH. `without_tools` lists programs whose directory must
// not be on PATH (the tools directory is then left out; /usr/bin and /bin stay for git).
inline process::Environment cli_env(const fs::path& data_dir, bool with_tools = true) {
  process::Environment env = process::current_environment();
  env.erase("TAVRIN_FALLBACK_SEARCH_ONLY");
  env["TAVRIN_DATA_DIR"] = data_dir.string();
  env["NO_COLOR"] = "1";
  std::string path = env.count("PATH") ? env["PATH"] : "/usr/bin:/bin";
  if (with_tools) {
    if (auto bin = testing::tools_bin_dir()) path = bin->string() + ":" + path;
  }
  env["PATH"] = path;
  return env;
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string describe(const Outcome& o) {
  return "exit " + std::to_string(o.code) + "\n--- stdout:\n" + o.out + "--- stderr:\n" + o.err;
}

// `err` without its lines that begin with `prefix`.
inline Outcome without_lines_starting(Outcome o, const std::string& prefix) {
  std::string kept;
  size_t start = 0;
  while (start < o.err.size()) {
    size_t end = o.err.find('\n', start);
    end = end == std::string::npos ? o.err.size() : end + 1;
    if (o.err.compare(start, prefix.size(), prefix) != 0) kept.append(o.err, start, end - start);
    start = end;
  }
  o.err = std::move(kept);
  return o;
}

// `err` without the semantic stage's line for an embedding model that is not installed, for tests
// of other stages (the semantic tests check that line).
inline Outcome without_model_missing_line(Outcome o) {
  return without_lines_starting(std::move(o), "semantic indexing skipped \xE2\x80\x94 the embedding model is not installed");
}

// `err` without the run's progress lines, for tests of its other diagnostics (run_progress_test
// checks them).
inline Outcome without_progress_lines(Outcome o) { return without_lines_starting(std::move(o), "progress: "); }

inline Outcome run_tavrin(const std::vector<std::string>& args, const process::Environment& env,
                          const std::optional<fs::path>& cwd = std::nullopt,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(300'000)) {
  std::vector<std::string> argv = {tavrin_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.env = env;
  options.cwd = cwd;
  options.timeout = timeout;
  const process::RunResult r = process::run(argv, options);
  return Outcome{r.returncode, r.stdout_bytes, r.stderr_bytes};
}

// The lines of a text (a final line break makes no empty last line).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Waits until `predicate` holds or `limit` passes; returns whether it held.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

inline std::string read_or_empty(const fs::path& path) {
  try {
    return testing::read_file(path);
  } catch (...) {
    return "";
  }
}

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace tavrin::clitest
