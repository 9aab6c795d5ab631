// The combined search through a real dashboard process over two indexed repositories: key order,
// the lexical part scoped to one repository, and each part failing on its own (zoekt not startable,
// no vector table).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dashboard/served_pair.h"
#include "search/search_support.h"

namespace tavrin::dashtest {
namespace {

using Keys = std::vector<std::string>;

// The query goes into the target as it is, so callers pass it already percent-encoded. An empty
// `repo` leaves the parameter out, which asks for the unscoped search.
std::string search_target(const std::string& q, const std::string& repo = "") {
  std::string target = "/api/search?q=" + q;
  if (!repo.empty()) target += "&repo=" + repo;
  return target;
}

class CombinedSearch : public ServedPairSuite {
 protected:
  // Runs once for the suite, so the tests share one dashboard and its two repositories and must
  // leave both as they found them.
  static void SetUpTestSuite() { serve("tavrin-dash-search-", true); }
};

TEST_F(CombinedSearch, AQueryIsRequired) {
  // `%20%20` decodes to two spaces and is refused like a missing `q`, so blanks alone do not count
  // as a query. The last target shows that a repository without a query is no search either.
  for (const std::string target : {"/api/search", "/api/search?q=", "/api/search?q=%20%20", "/api/search?repo=alpha"}) {
    const Answer a = dashboard().get(target);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.raw, R"({"error": "query parameter 'q' is required"})") << target;
  }
}

TEST_F(CombinedSearch, WithoutARepositoryOnlyTheLexicalPartRunsOverEveryRepository) {
  // Decoded, the query is the regular expression `hello_\w+_needle`: `%5C` is the backslash and
  // `%2B` the plus sign, since a bare `+` in a query string means a space. One pattern thus finds
  // the differing marker of each repository.
  const Answer a = dashboard().get(search_target("hello_%5Cw%2B_needle"));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The expected keys are a vector, so their order is checked too. The parts that did not run are
  // still present, as nulls.
  EXPECT_EQ(keys_of(a.body), (Keys{"query", "repo", "scoped", "lexical", "semantic", "symbols", "elapsedMs"})) << a.raw;
  EXPECT_EQ(a.body["query"], "hello_\\w+_needle");
  EXPECT_TRUE(a.body["repo"].is_null());
  EXPECT_EQ(a.body["scoped"], false);
  EXPECT_TRUE(a.body["semantic"].is_null());
  EXPECT_TRUE(a.body["symbols"].is_null());
  const Json& lexical = a.body["lexical"];
  EXPECT_EQ(keys_of(lexical), (Keys{"hits", "total", "truncated"}));
  // A set, so the number of hits in each repository does not matter, only that both repositories
  // appear and no third one does.
  std::set<std::string> repos;
  for (const Json& hit : lexical["hits"]) {
    EXPECT_EQ(keys_of(hit), (Keys{"repo", "path", "lineNumber", "lineText"}));
    repos.insert(hit["repo"]);
  }
  EXPECT_EQ(repos, (std::set<std::string>{"alpha", "beta"})) << a.raw;
  EXPECT_EQ(lexical["truncated"], false);
}

// zoekt also matches file names; such a hit has no line, and the answer says so instead of line 0.
TEST_F(CombinedSearch, AFileNameMatchIsAFileHitWithoutALine) {
  const Answer a = dashboard().get(search_target("greeter.py", "alpha"));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The term may also match file text, so the loop accepts both kinds of hit. The flag then makes
  // sure that a file name match was among them; without it an empty list would pass.
  bool file_hit = false;
  for (const Json& hit : a.body["lexical"]["hits"]) {
    if (hit.contains("fileNameMatch")) {
      file_hit = true;
      EXPECT_EQ(keys_of(hit), (Keys{"repo", "path", "fileNameMatch"})) << hit;
      EXPECT_EQ(hit["path"], "app/greeter.py");
    } else {
      EXPECT_GE(hit["lineNumber"].get<int64_t>(), 1) << hit;
    }
  }
  EXPECT_TRUE(file_hit) << a.raw;
}

TEST_F(CombinedSearch, ScopedToARepositoryEachPartAnswersOrReportsItsOwnError) {
  // The blanks around the word are dropped before the search: two leading spaces and one trailing
  // one decode, and the answer echoes plain `greet`.
  const Answer a = dashboard().get(search_target("%20%20greet%20", "alpha"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["query"], "greet");
  EXPECT_EQ(a.body["repo"], "alpha");
  EXPECT_EQ(a.body["scoped"], true);
  // No vector table: the semantic part fails alone.
  EXPECT_EQ(keys_of(a.body),
            (Keys{"query", "repo", "scoped", "lexical", "semantic", "symbols", "semanticError", "elapsedMs"}))
      << a.raw;
  EXPECT_TRUE(a.body["semantic"].is_null());
  EXPECT_TRUE(a.body["semanticError"].is_string());
  ASSERT_TRUE(a.body["lexical"].is_object());
  EXPECT_FALSE(a.body["lexical"]["hits"].empty());
  for (const Json& hit : a.body["lexical"]["hits"]) EXPECT_EQ(hit["repo"], "alpha") << hit;
  ASSERT_TRUE(a.body["symbols"].is_array()) << a.raw;
  ASSERT_FALSE(a.body["symbols"].empty()) << a.raw;
  for (const Json& symbol : a.body["symbols"]) {
    EXPECT_EQ(keys_of(symbol), (Keys{"path", "startLine", "endLine", "name", "kind"}));
  }
  EXPECT_EQ(a.body["symbols"][0]["path"], "app/greeter.py") << a.raw;

  // beta was indexed without SCIP: no symbol part and no error for it.
  const Answer beta = dashboard().get(search_target("store", "beta"));
  EXPECT_TRUE(beta.body["symbols"].is_null()) << beta.raw;
  EXPECT_FALSE(beta.body.contains("symbolsError")) << beta.raw;

  // Only the first value of each parameter counts.
  const Answer first = dashboard().get("/api/search?q=greet&q=store&repo=beta&repo=alpha");
  EXPECT_EQ(first.body["query"], "greet");
  EXPECT_EQ(first.body["repo"], "beta");
}

TEST_F(CombinedSearch, ARepositoryWithoutThatTextHasNoLexicalHitsFromItsNeighbour) {
  // The marker belongs to alpha but beta is asked. The lexical part must be an object with no
  // hits, because a null there would mean that the part failed, not that it found nothing.
  const Answer a = dashboard().get(search_target("hello_alpha_needle", "beta"));
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_TRUE(a.body["lexical"].is_object()) << a.raw;
  EXPECT_TRUE(a.body["lexical"]["hits"].empty()) << a.raw;
  EXPECT_EQ(a.body["lexical"]["total"], 0);
}

TEST(CombinedSearchWithoutZoekt, TheLexicalPartFailsAloneWhenTheWebServerCannotStart) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  testing::TempDir data("tavrin-dash-nozoekt-");
  IndexedPair pair(data.path(), false);
  // The binary path names a file that is never created, so the web server cannot start. The free
  // port keeps a zoekt server that already listens elsewhere on the machine from answering in its
  // place.
  LiveDashboard dashboard(data.path(), {{"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())},
                                           {"TAVRIN_ZOEKT_BIN", (data.path() / "no-zoekt-webserver").string()}});
  ASSERT_TRUE(dashboard.started());
  const Answer a = dashboard.get(search_target("greet", "alpha"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(keys_of(a.body), (Keys{"query", "repo", "scoped", "lexical", "semantic", "symbols", "symbolsReason",
                                   "lexicalError", "semanticError", "elapsedMs"}))
      << a.raw;
  EXPECT_TRUE(a.body["lexical"].is_null());
  EXPECT_TRUE(a.body["lexicalError"].is_string());
  EXPECT_TRUE(a.body["symbols"].is_null()) << "a snapshot without SCIP data has no symbol part, and no error";
  EXPECT_EQ(a.body["symbolsReason"],
            "the published snapshot has no SCIP data: SCIP enrichment is disabled for this repository");

  // Without a repository the semantic and symbol parts are not tried, so `semanticError` and
  // `symbolsReason` disappear and only the lexical failure is reported.
  const Answer unscoped = dashboard.get(search_target("greet"));
  EXPECT_EQ(keys_of(unscoped.body), (Keys{"query", "repo", "scoped", "lexical", "semantic", "symbols", "lexicalError",
                                          "elapsedMs"}));
}

}  // namespace
}  // namespace tavrin::dashtest
