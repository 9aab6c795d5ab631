#pragma once
// Shared set-up of the index-run tests: a data directory, a private TMPDIR (to see that no scratch
// directory is left behind), the installed tools on PATH, and PATH variants without some tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/conductor/conductor.h"

namespace tavrin::conductor::runtest {

namespace fs = std::filesystem;

using testing::ScopedEnv;

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    tmpdir_.emplace("TMPDIR", tmp().string());
    const char* path = std::getenv("PATH");
    std::string base = path ? path : "/usr/local/bin:/usr/bin:/bin";
    if (auto bin = testing::tools_bin_dir()) base = bin->string() + ":" + base;
    path_.emplace("PATH", base);
  }
  void TearDown() override {
    path_.reset();
    tmpdir_.reset();
  }

  fs::path root() const { return dir_.path() / "data"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }

  // The run's console lines are kept in `lines`, except the semantic stage's line for a model that
  // is not installed (the configured model is not installed for these runs; the semantic tests
  // check that line).
  IndexOptions options(IndexOptions o = {}) {
    o.root = root();
    o.console = [this](const std::string& line) {
      if (!line.starts_with(MODEL_MISSING_PREFIX)) lines.push_back(line);
    };
    return o;
  }
  static constexpr std::string_view MODEL_MISSING_PREFIX =
      "semantic indexing skipped \xE2\x80\x94 the embedding model is not installed";

  // A PATH on which only the named installed tools (and the system's programs) are found.
  std::string path_with_only(const std::vector<std::string>& tools) {
    fs::path shelf = dir_.path() / ("shelf-" + std::to_string(shelves_++));
    fs::create_directories(shelf);
    for (const std::string& t : tools) {
      auto found = testing::find_tool(t);
      if (found) fs::create_symlink(*found, shelf / t);
    }
    return shelf.string() + ":/usr/local/bin:/usr/bin:/bin";
  }

  // Scratch directories of runs still present in the private TMPDIR.
  std::vector<std::string> leftover_scratch() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) {
      std::string name = e.path().filename().string();
      if (name.rfind(SCRATCH_PREFIX, 0) == 0) out.push_back(name);
    }
    return out;
  }

  testing::TempDir dir_;
  std::vector<std::string> lines;
  std::optional<ScopedEnv> tmpdir_;
  std::optional<ScopedEnv> path_;
  int shelves_ = 0;
};

}  // namespace tavrin::conductor::runtest
