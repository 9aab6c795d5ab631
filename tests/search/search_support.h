#pragma once
// Helpers of the code-search tests: free loopback ports (tests run in parallel, each on its own
// port), shards of real repositories built by zoekt-git-index the way an index run builds them,
// process probes, and the message of an expected ZoektUnavailableError.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/git_repo.h"
#include "support/ports.h"
#include "tavrin/common/process.h"
#include "tavrin/search/search.h"

namespace tavrin::testing {

// Pins the repository's zoekt name to `slug` and builds its shards into `zoekt_dir` as an index run
// does (full, non-incremental, without submodules).
inline void build_shards(const std::filesystem::path& indexer, const GitRepo& repo, const std::string& slug,
                         const std::filesystem::path& zoekt_dir) {
  repo.git({"config", "zoekt.name", slug});
  process::RunOptions options;
  options.cwd = repo.path();
  options.timeout = std::chrono::milliseconds(120'000);
  const auto r = process::run({indexer.string(), "-index", zoekt_dir.string(), "-incremental=false",
                               "-submodules=false", repo.path().string()},
                              options);
  if (r.returncode != 0) throw std::runtime_error("zoekt-git-index failed: " + r.stderr_text());
}

// The message of the ZoektUnavailableError that `call` raises; a test failure when it raises none.
inline std::string expect_unavailable(const std::function<void()>& call) {
  try {
    call();
  } catch (const search::ZoektUnavailableError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ZoektUnavailableError";
  return {};
}

// Whether a process with this pid exists (and may be signalled).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until `done` holds or the limit passes; returns the last value of `done`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace tavrin::testing
