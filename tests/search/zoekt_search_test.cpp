// Lexical search with the real zoekt tools: shards of two repositories whose slugs share a prefix
// (api and api-gateway), built by zoekt-git-index as an index run builds them, served by a
// zoekt-webserver that ZoektLifecycle started.
#include <gtest/gtest.h>

#include "search/search_support.h"
#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/search/search.h"

namespace tavrin::search {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

// Commits two small repositories, builds both into one shard directory, starts a web server over
// it and sends real queries to that server. SetUp works in that order for each test and leaves the
// server's address in url_, which the tests pass to the search functions. Because both
// repositories share one index, keeping their results apart is up to the query and the handling of
// its answer, and the texts are chosen so that "needle" occurs in both. TearDown stops the server.
class ZoektSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto indexer = testing::find_tool("zoekt-git-index");
    if (!indexer) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
    const auto webserver = testing::find_tool("zoekt-webserver");
    if (!webserver) GTEST_SKIP() << testing::tool_missing_message("zoekt-webserver");

    api_.write("main.go", "package main\n\nfunc handle() {\n\tneedle_api()\n}\n");
    api_.write("docs/notes.txt", "shared needle text\n");
    api_.add_all();
    api_.commit("api");
    gateway_.write("main.go", "package main\n\nfunc route() {\n\tneedle_gateway()\n}\n");
    gateway_.write("docs/notes.txt", "shared needle text\n");
    gateway_.add_all();
    gateway_.commit("gateway");
    testing::build_shards(*indexer, api_, "api", zoekt_dir());
    testing::build_shards(*indexer, gateway_, "api-gateway", zoekt_dir());

    lifecycle_.emplace(zoekt_dir(), dir_.path(),
                       LifecycleOptions{.port = testing::free_port(), .binary = {webserver->string()},
                                        .health_timeout_seconds = 10.0});
    url_ = lifecycle_->ensure_running();
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that skipped for want of a tool; lifecycle_ is then still
    // empty and there is nothing to stop.
    if (lifecycle_) lifecycle_->stop();
  }
  fs::path zoekt_dir() const { return dir_ / ".zoekt"; }

  // Members are destroyed in reverse order, so dir_ stands before lifecycle_ to keep the directory
  // until the lifecycle object is gone.
  TempDir dir_;
  GitRepo api_;
  GitRepo gateway_;
  std::optional<ZoektLifecycle> lifecycle_;
  std::string url_;
};

TEST_F(ZoektSearch, AHitHasPathLineNumberAndLineText) {
  const ZoektSearchResult r = search_repo(url_, "api", "needle_api");
  ASSERT_EQ(r.hits.size(), 1u);
  // The call is on the fourth line of main.go, counted from 1 with the blank line included. The
  // text keeps its leading tab and its line end.
  EXPECT_EQ(r.hits[0], (ZoektHit{"api", "main.go", 4, "\tneedle_api()\n"}));
  EXPECT_EQ(r.total_matches, 1);
  EXPECT_EQ(r.file_count, 1);
}

TEST_F(ZoektSearch, ARepositoryNeverSeesTheOneWhoseSlugExtendsItsOwn) {
  // An empty answer would pass this loop as well, so the counts further down pin what "api" must
  // find.
  for (const char* query : {"needle", "shared needle", "needle_gateway", "file:notes"}) {
    const ZoektSearchResult r = search_repo(url_, "api", query);
    for (const ZoektHit& h : r.hits) EXPECT_EQ(h.repo, "api") << query;
  }
  EXPECT_TRUE(search_repo(url_, "api", "needle_gateway").hits.empty());
  const ZoektSearchResult mine = search_repo(url_, "api", "needle");
  // Terms match inside words: one hit is needle_api in main.go, the other the sentence in
  // docs/notes.txt.
  EXPECT_EQ(mine.hits.size(), 2u);
  EXPECT_EQ(mine.file_count, 2);

  const ZoektSearchResult theirs = search_repo(url_, "api-gateway", "needle");
  ASSERT_EQ(theirs.hits.size(), 2u);
  for (const ZoektHit& h : theirs.hits) EXPECT_EQ(h.repo, "api-gateway");

  // Unscoped, both repositories answer.
  EXPECT_EQ(search_zoekt(url_, "needle").hits.size(), 4u);
  // The loose scope of old ("r:api") reaches both; the anchored one does not.
  EXPECT_EQ(search_zoekt(url_, "r:api needle").file_count, 4);
}

// The scope puts the query in parentheses, so a file: value at its end is followed by the closing
// one. The single hit shows that the value still matches.
TEST_F(ZoektSearch, AFieldQueryAtTheEndOfAScopedQueryKeepsItsValue) {
  const ZoektSearchResult r = search_repo(url_, "api", "file:notes.txt");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].path, "docs/notes.txt");
  // Both parts must hold: "needle" alone has two hits in this repository, and the file name leaves
  // one.
  EXPECT_EQ(search_repo(url_, "api", "needle file:main.go").hits.size(), 1u);
}

TEST_F(ZoektSearch, AQueryThatBreaksOutOfItsScopeStillOnlyAnswersForTheRepository) {
  // "needle) or (needle_gateway" turns the scoped query into (scope and needle) or needle_gateway.
  const ZoektSearchResult raw = search_zoekt(url_, scoped_query("api", "needle) or (needle_gateway"));
  // First proves that the raw query does reach the other repository; without that, the check on
  // search_repo below would show nothing.
  bool other = false;
  for (const ZoektHit& h : raw.hits) other = other || h.repo == "api-gateway";
  EXPECT_TRUE(other);
  const ZoektSearchResult r = search_repo(url_, "api", "needle) or (needle_gateway");
  ASSERT_FALSE(r.hits.empty());
  for (const ZoektHit& h : r.hits) EXPECT_EQ(h.repo, "api");
  // The total counts just the hits that were kept, so matches from the other repository do not
  // show in it either.
  EXPECT_EQ(r.total_matches, static_cast<int64_t>(r.hits.size()));
}

TEST_F(ZoektSearch, ASyntaxErrorIsARejectedQuery) {
  try {
    search_repo(url_, "api", "foo(");
    FAIL() << "no error";
  } catch (const ZoektUnavailableError& e) {
    // rfind with position 0 can match at the very start only, which makes this a test for the
    // prefix.
    EXPECT_EQ(std::string(e.what()).rfind("zoekt rejected the query: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("missing closing )"), std::string::npos) << e.what();
  }
}

TEST_F(ZoektSearch, DocumentCountsPerRepository) {
  EXPECT_EQ(zoekt_repo_documents(url_, "api"), 2);
  EXPECT_EQ(zoekt_repo_documents(url_, "api-gateway"), 2);
  // "ap" begins both names, yet gives no value: the name has to match as a whole, and an unknown
  // repository is nullopt, not 0.
  EXPECT_EQ(zoekt_repo_documents(url_, "ap"), std::nullopt);
}

TEST_F(ZoektSearch, ManyMatchesAreCutByTheDisplayLimits) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "needle_many " + std::to_string(i) + "\n";
  GitRepo big;
  big.write("many.txt", many);
  big.add_all();
  big.commit("many");
  // SetUp has skipped the test if the indexer is missing, so the result can be dereferenced
  // unchecked.
  testing::build_shards(*testing::find_tool("zoekt-git-index"), big, "big", zoekt_dir());
  // The web server picks up new shards by watching its directory.
  ASSERT_TRUE(testing::eventually([&] { return zoekt_repo_documents(url_, "big").has_value(); }));
  const ZoektSearchResult r = search_repo(url_, "big", "needle_many");
  // Each of the 300 lines matches once. The total reports them all, while the list of hits stops
  // at 200 or fewer.
  EXPECT_EQ(r.total_matches, 300);
  EXPECT_LE(r.hits.size(), 200u);
  EXPECT_EQ(r.file_count, 1);
}

}  // namespace
}  // namespace tavrin::search
