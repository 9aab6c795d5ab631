// Two index runs of one slug at once: the second fails at once with the lock message and leaves the
// first run's record and outputs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "conductor/run_support.h"
#include "tavrin/config.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"

namespace tavrin::conductor::runtest {
namespace {

using namespace std::chrono_literals;

// One run is parked inside its zoekt step on a second thread while the test's own thread starts
// another run of the same slug. Two files carry the handshake: the script put on PATH creates one
// when it begins, and the test creates the other to let it go on.
class IndexLock : public RunFixture {};

// Polls every 10 ms against the steady clock. The file is looked for before the clock is read, so
// a file that is already there gives true even with a limit of zero.
bool wait_for(const fs::path& p, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(IndexLock, SecondRunOfTheSameSlugFailsAtOnce) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  testing::GitRepo repo;
  repo.write("app.py", "def main():\n    return 1\n");
  repo.add_all();
  repo.commit();

  // The first run's zoekt step waits for the test, so that the run is surely in flight.
  const fs::path shelf = dir_.path() / "held";
  const fs::path started = dir_.path() / "zoekt-started";
  const fs::path release = dir_.path() / "zoekt-release";
  fs::create_directories(shelf);
  {
    std::ofstream script(shelf / "zoekt-git-index");
    // The script ends by replacing itself with the tool found before PATH was changed, so it does
    // not start itself again, and the first run still gets real shards.
    script << "#!/bin/sh\n: > '" << started.string() << "'\nwhile [ ! -e '" << release.string()
           << "' ]; do sleep 0.05; done\nexec '" << zoekt.string() << "' \"$@\"\n";
  }
  fs::permissions(shelf / "zoekt-git-index", fs::perms::owner_all);
  ScopedEnv path("PATH", shelf.string() + ":" + std::getenv("PATH"));

  std::optional<IndexOutcome> first;
  std::exception_ptr first_error;
  // An exception that left the thread's function would end the process, so it is kept and thrown
  // again after the join.
  std::jthread runner([&] {
    try {
      IndexOptions o;
      o.slug = "busy";
      o.scip = false;
      o.root = root();
      o.console = [](const std::string&) {};
      first = index_repo(repo.path(), o);
    } catch (...) {
      first_error = std::current_exception();
    }
  });
  ASSERT_TRUE(wait_for(started, 60s));

  const auto t0 = std::chrono::steady_clock::now();
  try {
    IndexOptions o;
    o.slug = "busy";
    o.root = root();
    o.console = [](const std::string&) {};
    index_repo(repo.path(), o);
    ADD_FAILURE() << "expected BuildLockHeld";
  } catch (const jobs::BuildLockHeld& e) {
    EXPECT_STREQ(e.what(), "another index is already running for 'busy'");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    registry::Registry reg(config::registry_path(root()));
    auto row = reg.get("busy");
    ASSERT_TRUE(row);
    // A second run that had written its own failure to the row would show here as another status.
    EXPECT_EQ(row->status, "indexing");
  }
  EXPECT_TRUE(jobs::lock_state("busy", {.root = root()}).held);

  { std::ofstream(release.string()) << ""; }
  // The runner thread writes first and first_error, so both are read only after the join.
  runner.join();
  if (first_error) std::rethrow_exception(first_error);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "indexed");
  registry::Registry reg(config::registry_path(root()));
  EXPECT_EQ(reg.get("busy")->status, "indexed");
  EXPECT_FALSE(jobs::lock_state("busy", {.root = root()}).held);
}

}  // namespace
}  // namespace tavrin::conductor::runtest
