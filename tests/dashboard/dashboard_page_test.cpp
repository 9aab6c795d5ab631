// The dashboard page in a real browser: Debian's chromium, driven by playwright-core
// (tests/browser/dashboard_page.mjs), against `tavrin dashboard --port 0 --no-open` over a data
// directory with two indexed repositories. Screenshots go to <build>/dashboard-screenshots.
#include <gtest/gtest.h>

#include <string>

#include "dashboard/live_dashboard.h"
#include "dashboard/indexed_pair.h"
#include "search/search_support.h"
#include "tavrin/common/process.h"

namespace tavrin::dashtest {
namespace {

fs::path browser_dir() { return fs::path(TAVRIN_SOURCE_DIR) / "tests" / "browser"; }

const char* const SCRIPT_LINE = "note: <script>alert(1)</script> <b>not bold</b>";

TEST(DashboardPage, AnOperatorDrivesTavrinFromTheBrowser) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  const std::optional<fs::path> chromium = process::which("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (run ./setup.sh)";
  if (!process::which("node")) GTEST_SKIP() << "node is not installed (run ./setup.sh)";
  if (!fs::exists(browser_dir() / "node_modules" / "playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed (run ./setup.sh --only browser)";
  }

  testing::TempDir data("tavrin-dash-page-");
  IndexedPair pair(data.path(), true);
  // A log line with markup in it, as a run's output could hold.
  testing::write_file(data / "logs" / "alpha.log", std::string("indexing alpha\n") + SCRIPT_LINE + "\n");
  testing::TempDir work("tavrin-dash-page-work-");
  testing::GitRepo fresh(work / "gamma-service");
  fresh.write("svc/handler.py", "def handle(request):\n    return 'gamma_needle'\n");
  fresh.add_all();
  fresh.commit("gamma sources");

  LiveDashboard dashboard(data.path(), {{"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}});
  ASSERT_TRUE(dashboard.started());

  const fs::path out = build_dir() / "dashboard-screenshots";
  const Json plan = {{"url", dashboard.url()},
                     {"outDir", out.string()},
                     {"chromium", chromium->string()},
                     {"alpha", "alpha"},
                     {"beta", "beta"},
                     {"newRepoPath", fresh.path().string()},
                     {"newSlug", "gamma-service"},
                     {"scriptLine", SCRIPT_LINE},
                     {"newLog", (data / "logs" / "gamma-service.log").string()},
                     {"followLine", "appended while the page follows the log"},
                     {"searchQuery", "greeter"},
                     {"searchRepo", "alpha"},
                     {"lexicalText", "greeter"},
                     {"expectSemantic", false},
                     {"toolPath", "app/greeter.py"}};
  testing::write_file(work / "plan.json", plan.dump());

  const process::RunResult run = process::run(
      {"node", (browser_dir() / "dashboard_page.mjs").string(), (work / "plan.json").string()},
      {.cwd = browser_dir(), .timeout = std::chrono::minutes(4)});
  std::cout << run.stdout_text();
  EXPECT_EQ(run.returncode, 0) << run.stdout_text() << run.stderr_text() << "\ndashboard stderr:\n"
                               << dashboard.stderr_text();
  for (const char* name : {"list", "detail", "graph", "search", "tools"}) {
    EXPECT_TRUE(fs::exists(out / (std::string(name) + ".png"))) << name;
  }
}

}  // namespace
}  // namespace tavrin::dashtest
