// searchCode while a repository is republished: an index run moves its shard set in beside the
// published one, flips the pointer and then retires the old set, so the web server serves two sets
// of one repository for a moment (and a killed run can leave both). An answer is assembled from the
// published set only, and one that may have missed matches says so instead of passing for complete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "search/search_support.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/config.h"
#include "tavrin/search/search.h"
#include "tavrin/server/search_shards.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/server.h"
#include "tavrin/server/services.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* SLUG = "clicky";
constexpr int FILES = 30;
constexpr int LINES = 10;

// FILES files of LINES matching lines each, more than zoekt displays (50 files, 200 matches) once
// two copies of the repository are loaded; `extra` adds one more such file.
void write_sources(testing::GitRepo& repo, bool extra) {
  for (int i = 0; i < FILES; ++i) {
    std::string text;
    for (int line = 0; line < LINES; ++line) text += "needle = " + std::to_string(i * LINES + line) + "\n";
    repo.write("src/m" + std::to_string(i) + ".py", text);
  }
  if (extra) {
    std::string text;
    for (int line = 0; line < LINES; ++line) text += "needle = -" + std::to_string(line) + "\n";
    repo.write("src/extra.py", text);
  } else {
    std::error_code ec;
    fs::remove(repo.path() / "src/extra.py", ec);
  }
  repo.add_all();
  repo.commit(extra ? "with extra" : "without extra");
}

// The shard name `name` with its shard number replaced by `number`.
std::string renumbered(const std::string& name, int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", number);
  return name.substr(0, name.size() - 11) + digits + ".zoekt";
}

class SearchRepublication : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
    data_.emplace("tavrin-republication-");
    env_.emplace("TAVRIN_DATA_DIR", data_->path().string());
    env_->set("TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port()));
    detail::reset_services_for_tests();
  }
  void TearDown() override {
    if (!env_) return;
    detail::reset_services_for_tests();
    env_.reset();
  }
  // The number of shards of SLUG the web server has loaded, waited for until it is `count` (a load
  // on a busy machine can take long: the bound only ends a test that would never pass).
  bool loaded_shards_become(int64_t count) {
    return testing::eventually(
        [&] {
          const auto listing = search::zoekt_repo_listing(zoekt().ensure_running(), SLUG);
          return (listing ? listing->shards : 0) == count;
        },
        std::chrono::seconds(60));
  }

  std::optional<testing::TempDir> data_;
  std::optional<testing::ScopedEnv> env_;
};

Json answer(const std::string& query, const std::optional<std::string>& repo) {
  return mcp::answer_object(search_code(query, repo));
}

// The counts of an answer, for comparison.
Json counts(const Json& a) {
  return Json{{"totalMatches", a.value("totalMatches", Json())},
              {"fileCount", a.value("fileCount", Json())},
              {"returned", a.value("returned", Json())},
              {"truncated", a.value("truncated", Json())}};
}

// Another shard set of the repository beside the published one, from an older commit or a copy of
// the published set itself (the same commit republished): the answer is the published set's own,
// also in a search of every repository, and holds no file twice.
TEST_F(SearchRepublication, AnotherShardSetBesideThePublishedOneLeavesTheAnswerWhole) {
  testing::GitRepo repo;
  write_sources(repo, false);
  const fs::path shards = config::zoekt_dir(data_->path());
  const std::string older = testing::index_into(repo.path(), SLUG, data_->path()).outcome.search_shards.at(0).name;
  testing::TempDir aside("tavrin-republication-aside-");
  fs::copy_file(shards / older, aside.path() / "older");
  write_sources(repo, true);
  const std::string published = testing::index_into(repo.path(), SLUG, data_->path()).outcome.search_shards.at(0).name;
  fs::copy_file(shards / published, aside.path() / "published");

  const Json alone = answer("needle", SLUG);
  ASSERT_EQ(counts(alone), (Json{{"totalMatches", (FILES + 1) * LINES}, {"fileCount", FILES + 1}, {"returned", 200},
                                 {"truncated", true}}))
      << alone.dump();
  for (const char* beside : {"older", "published"}) {
    SCOPED_TRACE(beside);
    const fs::path copy = shards / renumbered(published, 77);
    // Moved in whole, as an index run moves its shards in: a file the web server met half copied
    // would fail its load.
    fs::copy_file(aside.path() / beside, shards / "beside.partial");
    fs::rename(shards / "beside.partial", copy);
    ASSERT_TRUE(loaded_shards_become(2));
    for (const std::optional<std::string>& scope : {std::optional<std::string>(SLUG), std::optional<std::string>()}) {
      const Json a = answer("needle", scope);
      EXPECT_EQ(counts(a), counts(alone)) << a.value("incomplete", "");
      std::set<std::pair<std::string, int64_t>> lines;
      for (const Json& hit : a.value("hits", Json::array())) {
        EXPECT_TRUE(lines.emplace(hit.at("path"), hit.at("lineNumber")).second) << "twice: " << hit.dump();
      }
    }
    fs::remove(copy);
    ASSERT_TRUE(loaded_shards_become(1));
  }
}

// Whether an answer is the whole answer of one of the two commits published in turn (more than
// zoekt displays: truncated), or says that it may be incomplete.
bool whole_or_says_so(const Json& a) {
  if (a.contains("incomplete")) return a.value("truncated", false);
  const int64_t total = a.value("totalMatches", int64_t{0});
  const int64_t files = a.value("fileCount", int64_t{0});
  return ((total == FILES * LINES && files == FILES) || (total == (FILES + 1) * LINES && files == FILES + 1)) &&
         a.value("returned", 0) == 200 && a.value("truncated", false);
}

// Searches while the repository is republished by `tavrin index` again and again, alternating two
// commits, each search of one publication or the next: none answers fewer matches than the
// published commit holds without saying so. (bench/search_republication makes the full count.)
TEST_F(SearchRepublication, SearchesDuringRepublicationsNeverPassAShortAnswerForComplete) {
  const fs::path tavrin = fs::path(TAVRIN_BINARY_DIR) / "tavrin";
  ASSERT_TRUE(fs::exists(tavrin)) << tavrin << " is not built";
  testing::GitRepo repo;
  write_sources(repo, false);
  process::Environment env = process::current_environment();
  if (auto tools = testing::tools_bin_dir()) env["PATH"] = tools->string() + ":" + env["PATH"];
  const auto republish = [&] {
    const process::RunResult run =
        process::run({tavrin.string(), "index", repo.path().string(), "--slug", SLUG, "--no-semantic", "--no-scip"},
                     {.env = env, .timeout = std::chrono::minutes(2)});
    ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  };
  republish();
  ASSERT_TRUE(whole_or_says_so(answer("needle", SLUG)));

  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::mutex lock;
  std::vector<Json> short_answers;
  std::thread searcher([&] {
    while (!done) {
      Json a = answer("needle", SLUG);
      if (!whole_or_says_so(a)) {
        Json summary = counts(a);
        for (const char* key : {"incomplete", "error"}) {
          if (a.contains(key)) summary[key] = a.at(key);
        }
        std::lock_guard guard(lock);
        short_answers.push_back(std::move(summary));
      }
      ++searches;
    }
  });
  for (int i = 0; i < 6; ++i) {
    write_sources(repo, i % 2 == 0);
    republish();
    // The searcher has searched the new publication as well before the next one.
    const int after = searches.load();
    EXPECT_TRUE(testing::eventually([&] { return searches.load() > after + 2; }, std::chrono::seconds(60)));
  }
  done = true;
  searcher.join();
  std::lock_guard guard(lock);
  EXPECT_TRUE(short_answers.empty()) << short_answers.size() << " of " << searches.load()
                                     << " searches, the first: " << short_answers.front().dump();
}

// Shards that keep changing (index runs started one after another) while the web server has not
// loaded them keep no search waiting past one load grace: it answers that zoekt is still loading
// them, not damage.
TEST_F(SearchRepublication, AWaitForShardsThatKeepChangingEndsAfterOneGrace) {
  testing::GitRepo repo;
  write_sources(repo, false);
  const std::string published = testing::index_into(repo.path(), SLUG, data_->path()).outcome.search_shards.at(0).name;
  const fs::path shard = config::zoekt_dir(data_->path()) / published;
  // A web server that holds none of the repository's shards: they never load.
  testing::TempDir elsewhere("tavrin-republication-elsewhere-");
  search::ZoektLifecycle empty(elsewhere.path() / "index", elsewhere.path(), {.port = testing::free_port()});
  const std::string base_url = empty.ensure_running();

  std::atomic<bool> answered = false;
  std::atomic<bool> changes_ran_out = false;
  std::thread changer([&] {
    // The shard changes again and again, as each run's shards would, while the search waits (a
    // minute at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answered && std::chrono::steady_clock::now() < until) {
      fs::last_write_time(shard, fs::file_time_type::clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    changes_ran_out = !answered;
  });
  const std::optional<ShardProblem> problem =
      search_shard_problem(SLUG, {.server = [&] { return std::optional<std::string>(base_url); },
                                  .wait_for_load = true,
                                  .load_grace = std::chrono::seconds(1)});
  answered = true;
  changer.join();
  empty.stop();
  EXPECT_FALSE(changes_ran_out) << "the search waited for as long as the shards changed";
  ASSERT_TRUE(problem);
  EXPECT_FALSE(problem->damaged);
  EXPECT_EQ(problem->reason.rfind(std::string("zoekt is still loading the shards of ") + SLUG + " (", 0), 0u)
      << problem->reason;
}

}  // namespace
}  // namespace tavrin::server
