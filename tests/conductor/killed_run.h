#pragma once
// A real `tavrin index` killed with SIGKILL in the middle of its run: the shard indexer is held at its
// start (a shim on PATH that waits on a FIFO), so the kill lands after the run has marked its
// registry row and before it publishes anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conductor/cli_harness.h"
#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/process.h"

namespace tavrin::clitest {

// A zoekt-git-index shim in `shelf` that runs the shell lines `prelude`, writes its pid to `mark`
// (atomically), then waits on the FIFO `gate` (at most a minute) before it runs the real indexer
// `real` with its arguments.
inline void write_held_shard_indexer(const std::filesystem::path& shelf, const std::filesystem::path& real,
                                     const std::filesystem::path& mark, const std::filesystem::path& gate,
                                     const std::string& prelude = "") {
  testing::write_file(shelf / "zoekt-git-index",
                      "#!/bin/bash\n" + prelude +
                      "echo $$ > '" + mark.string() + ".tmp' && mv '" + mark.string() + ".tmp' '" + mark.string() + "'\n"
                      "exec 3<> '" + gate.string() + "'\n"
                      "read -t 60 -u 3 _ || true\n"
                      "exec '" + real.string() + "' \"$@\"\n");
  std::filesystem::permissions(shelf / "zoekt-git-index", std::filesystem::perms::owner_all);
}

// Runs `tavrin <args>` in `env` and kills it once its zoekt-git-index has started (and run the shell
// lines `prelude`), after calling `while_held` (when given) with the run still holding its lock;
// `work` holds the shim, its gate and the run's standard error. Fails the calling test (ADD_FAILURE)
// when the run does not reach the shard stage within a minute or is not killed.
inline void kill_run_in_shard_stage(const std::vector<std::string>& args, process::Environment env,
                                    const std::filesystem::path& work,
                                    const std::function<void()>& while_held = nullptr,
                                    const std::string& prelude = "") {
  namespace fs = std::filesystem;
  const auto zoekt_index = testing::find_tool("zoekt-git-index");
  if (!zoekt_index) {
    ADD_FAILURE() << testing::tool_missing_message("zoekt-git-index");
    return;
  }
  const fs::path shelf = work / "shelf";
  const fs::path mark = work / "indexer.pid";
  const fs::path gate = work / "gate";
  fs::create_directories(shelf);
  fs::remove(mark);
  fs::remove(gate);
  if (::mkfifo(gate.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << gate;
    return;
  }
  write_held_shard_indexer(shelf, *zoekt_index, mark, gate, prelude);
  env["PATH"] = shelf.string() + ":" + env["PATH"];

  std::vector<std::string> argv = {tavrin_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Child run = process::spawn(argv, {.env = env, .stderr_append = work / "run.log"});
  if (!wait_until([&] { return fs::exists(mark); }, std::chrono::seconds(60))) {
    run.kill();
    run.wait();
    ADD_FAILURE() << "the run never reached its shard stage: " << read_or_empty(work / "run.log");
    return;
  }
  if (while_held) while_held();
  run.kill();
  EXPECT_EQ(run.wait(), -SIGKILL) << read_or_empty(work / "run.log");
}

}  // namespace tavrin::clitest
