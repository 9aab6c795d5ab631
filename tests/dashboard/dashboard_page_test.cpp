// The dashboard page in a real browser: Debian's chromium, driven by playwright-core
// (tests/browser/dashboard_page.mjs), against `tavrin dashboard --port 0 --no-open` over a data
// directory with two indexed repositories, one registered whose first run holds its build lock
// (a real lock, taken by `flock`), and working trees to index from the page (one without commits).
// Another local web server's page attacks the dashboard. Screenshots go to
// <build>/dashboard-screenshots.
#include <gtest/gtest.h>

#include <string>

#include "dashboard/live_dashboard.h"
#include "dashboard/indexed_pair.h"
#include "search/search_support.h"
#include "support/test_model.h"
#include "tavrin/chunker/chunker.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/registry.h"
#include "tavrin/semantic/store.h"

namespace tavrin::dashtest {
namespace {

fs::path browser_dir() { return fs::path(TAVRIN_SOURCE_DIR) / "tests" / "browser"; }

const char* const SCRIPT_LINE = "note: <script>alert(1)</script> <b>not bold</b>";

// A function whose qualified name is longer than a search column is wide.
const char* const LONG_NAME = "greeter_registry_for_every_greeting_that_the_application_remembers_across_requests";

struct Chunk {
  std::string symbol;
  int64_t start;
  int64_t end;
};

// The vector table of alpha's app/greeter.py, one row per definition, encoded by the real test model
// under the identity the dashboard's configured model has (the model directory, empty prefixes).
void write_alpha_vectors(const fs::path& data, const fs::path& model_dir) {
  const std::string source = ALPHA_GREETER;
  std::vector<std::string> lines;
  for (size_t start = 0; start < source.size();) {
    const size_t end = source.find('\n', start);
    lines.push_back(source.substr(start, end - start + 1));
    start = end + 1;
  }
  const std::vector<Chunk> chunks = {{"Greeter", 4, 8}, {"make_greeter", 11, 12}};
  std::vector<std::string> texts;
  for (const Chunk& c : chunks) {
    std::string text = "# file: app/greeter.py\n\n";
    for (int64_t l = c.start; l <= c.end; ++l) text += lines[static_cast<size_t>(l - 1)];
    texts.push_back(text);
  }
  embeddings::EmbeddingModel model({.model_name = model_dir.string(), .query_prefix = "", .doc_prefix = ""});
  const std::vector<embeddings::Vector> vectors = model.embed_texts(texts);
  std::vector<semantic::Row> rows;
  for (size_t i = 0; i < chunks.size(); ++i) {
    rows.push_back(semantic::Row{.chunk_id = hash::uuid4_hex(), .content_hash = hash::sha256_hex(texts[i]),
                                 .file_hash = hash::sha256_hex(source), .file_path = "app/greeter.py",
                                 .start_line = chunks[i].start, .end_line = chunks[i].end,
                                 .symbol_name = chunks[i].symbol, .language = "python", .content = texts[i],
                                 .vector = vectors[i], .model_name = model.identity().model_name,
                                 .model_revision = model.identity().revision, .query_prefix = "",
                                 .doc_prefix = "", .content_format = chunker::CONTENT_FORMAT});
  }
  semantic::SemanticStore(config::lancedb_dir(data)).overwrite("alpha", rows);
}

// The snapshot file the repository's pointer names.
fs::path published_snapshot(const fs::path& data, const std::string& slug) {
  const fs::path dir = config::index_dir(slug, data);
  return dir / text::strip(testing::read_file(dir / "current"));
}

TEST(DashboardPage, AnOperatorDrivesTavrinFromTheBrowser) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  const std::optional<fs::path> chromium = process::which("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (run ./setup.sh)";
  if (!process::which("node")) GTEST_SKIP() << "node is not installed (run ./setup.sh)";
  if (!fs::exists(browser_dir() / "node_modules" / "playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed (run ./setup.sh --only browser)";
  }
  const std::optional<fs::path> flock = process::which("flock");
  if (!flock) GTEST_SKIP() << "flock (util-linux) is not installed";

  testing::TempDir data("tavrin-dash-page-");
  // Lines of 8 KB: a window of them is more than one answer holds.
  std::string wide;
  for (int i = 1; i <= 300; ++i) wide += "wide line " + std::to_string(i) + " " + std::string(8192, 'w') + "\n";
  IndexedPair pair(data.path(), true,
                   {{"app/registry.py", std::string("def ") + LONG_NAME + "():\n    return None\n"},
                    {"notes/wide.txt", wide}});
  // A log line with markup in it, as a run's output could hold.
  testing::write_file(data / "logs" / "alpha.log", std::string("indexing alpha\n") + SCRIPT_LINE + "\n");
  testing::TempDir work("tavrin-dash-page-work-");
  testing::GitRepo fresh(work / "gamma-service");
  fresh.write("svc/handler.py", "def handle(request):\n    return 'gamma_needle'\n");
  fresh.add_all();
  fresh.commit("gamma sources");
  // Registered, its first run in flight: nothing is published yet.
  testing::GitRepo delta(work / "delta");
  delta.write("d.py", "def d():\n    return 1\n");
  delta.add_all();
  delta.commit("delta sources");
  registry::Registry(data / "registry.db").upsert("delta", delta.path().string(), "python", std::nullopt, "indexing");
  // A working tree without commits: its run ends before it registers the repository.
  testing::GitRepo empty(work / "no-commits-yet");
  // What another local page tries to index.
  testing::GitRepo victim(work / "epsilon-victim");
  victim.write("e.py", "E = 1\n");
  victim.add_all();
  victim.commit("victim sources");

  // With the test model installed, alpha gets a vector table and the search shows semantic results.
  process::Environment env = {{"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}};
  const std::optional<fs::path> model = testing::test_model_dir();
  if (model) {
    // A local model directory is in no known-prefix map, and no prefix is set: the search warns
    // about it while its results are fine.
    write_alpha_vectors(data.path(), *model);
    env["TAVRIN_EMBEDDING_MODEL"] = model->string();
  } else {
    std::cout << testing::test_model_missing_message() << ": the search shows no semantic results\n";
  }
  LiveDashboard dashboard(data.path(), env);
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
                     {"expectSemantic", model.has_value()},
                     {"toolPath", "app/greeter.py"},
                     {"longName", LONG_NAME},
                     {"wideFile", "notes/wide.txt"},
                     {"delta", "delta"},
                     {"deltaLock", config::index_lockfile("delta", data.path()).string()},
                     {"flock", flock->string()},
                     {"emptyRepoPath", empty.path().string()},
                     {"emptySlug", "no-commits-yet"},
                     {"victimPath", victim.path().string()},
                     {"victimSlug", "epsilon-victim"},
                     {"betaNeedle", "hello_beta_needle"},
                     {"betaSnapshot", published_snapshot(data.path(), "beta").string()},
                     {"alphaLock", config::index_lockfile("alpha", data.path()).string()}};
  testing::write_file(work / "plan.json", plan.dump());

  const process::RunResult run = process::run(
      {"node", (browser_dir() / "dashboard_page.mjs").string(), (work / "plan.json").string()},
      {.cwd = browser_dir(), .timeout = std::chrono::minutes(8)});
  std::cout << run.stdout_text();
  EXPECT_EQ(run.returncode, 0) << run.stdout_text() << run.stderr_text() << "\ndashboard stderr:\n"
                               << dashboard.stderr_text();
  for (const char* name : {"list", "detail", "repo-during-run", "repo-after-run", "graph", "search", "tools",
                           "tools-error"}) {
    EXPECT_TRUE(fs::exists(out / (std::string(name) + ".png"))) << name;
  }
}

}  // namespace
}  // namespace tavrin::dashtest
