// Repositories of every shape, indexed by the real run and asked through the official MCP client:
// a linked worktree and a checkout with its git directory elsewhere are searched at their own
// commit (not at another branch of the same repository), and indexRepo refuses a bare repository
// and a subdirectory before anything is written.
#include <gtest/gtest.h>

#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/ports.h"
#include "support/tools.h"
#include "tavrin/config.h"

namespace tavrin::servertest {
namespace {

// Builds the environment for the server process. PATH falls back to /usr/bin:/bin when the test
// runner has none, and each caller passes a free port, so the zoekt web server of one session is
// not looked for on the port of another.
std::map<std::string, std::string> server_env(int port) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The tools directory goes in front, so its binaries win over others of the same name further
  // along PATH.
  if (auto tools = testing::tools_bin_dir()) path = tools->string() + ":" + path;
  return {{"PATH", path}, {"TAVRIN_ZOEKT_PORT", std::to_string(port)}};
}

// Collapses the hits to their distinct paths: two matching lines in one file count once, and order
// does not matter. An answer without "hits", such as an error object, makes at() throw, which
// fails the test rather than passing as an empty set.
std::set<std::string> hit_paths(const Json& step_result) {
  std::set<std::string> out;
  // Held in a local so that the loop's reference into it stays valid; before C++23, looping over a
  // member of a temporary would leave it dangling.
  const Json answer = answer_of(step_result);
  for (const Json& hit : answer.at("hits")) out.insert(hit.at("path").get<std::string>());
  return out;
}

// GoogleTest constructs the fixture anew for each test, so every test starts with no repositories
// and an empty data directory. The refusal test relies on this when it checks that nothing was
// created.
class RepositoryShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    require_client();
  }
  testing::TempDir dir_{"tavrin-shapes-"};
  testing::TempDir data_{"tavrin-shapes-data-"};
};

TEST_F(RepositoryShapes, CheckoutsWithoutAGitDirectoryInsideAreSearchedAtTheirOwnCommit) {
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  testing::GitRepo main(dir_ / "main");
  main.write("shared.py", "SHARED_MARKER = 1\n");
  main.add_all();
  main.commit("base");
  // The branch starts at "base", before main_only.py is committed, so the worktree shares
  // shared.py with main but neither side has the other's later file. In a linked worktree .git is
  // a file that points into the main repository.
  main.git({"worktree", "add", "--quiet", (dir_ / "feature").string(), "-b", "feature"});
  main.write("main_only.py", "MAIN_ONLY_MARKER = 2\n");
  main.add_all();
  main.commit("main moves on");
  testing::GitRepo feature(dir_ / "feature");
  feature.write("feature_only.py", "FEATURE_ONLY_MARKER = 3\n");
  feature.add_all();
  feature.commit("feature work");
  // This only borrows main to run git: the result is an unrelated repository with no shared
  // history, whose .git is a file naming elsewhere.git.
  main.git({"init", "--quiet", "--separate-git-dir", (dir_ / "elsewhere.git").string(), (dir_ / "separate").string()});
  testing::GitRepo separate(dir_ / "separate");
  separate.write("separate.py", "SEPARATE_MARKER = 4\n");
  separate.add_all();
  separate.commit("separate");

  // All three go into one data directory, so a search scoped to the wrong repository or commit
  // would show another checkout's files.
  testing::index_into(main.path(), "main", data_.path());
  testing::index_into(feature.path(), "feature", data_.path());
  testing::index_into(separate.path(), "separate", data_.path());
  const Json out = run_session(data_.path(),
                               Json::array({
                                   call_step("searchCode", Json{{"repo", "feature"}, {"query", "MARKER"}}),
                                   call_step("searchCode", Json{{"repo", "main"}, {"query", "MARKER"}}),
                                   call_step("searchCode", Json{{"repo", "separate"}, {"query", "MARKER"}}),
                               }),
                               server_env(testing::free_port()));
  const Json& results = out.at("results");
  // Every marker contains MARKER, so each set is the full content of that checkout's commit: base
  // plus its own later file for feature and main.
  EXPECT_EQ(hit_paths(results.at(0)), (std::set<std::string>{"shared.py", "feature_only.py"}));
  EXPECT_EQ(hit_paths(results.at(1)), (std::set<std::string>{"shared.py", "main_only.py"}));
  EXPECT_EQ(hit_paths(results.at(2)), (std::set<std::string>{"separate.py"}));
}

// Answers write a file name that is not UTF-8 with U+FFFD in place of what does not decode; the
// name as an answer showed it is accepted back, unless two files show alike.
TEST_F(RepositoryShapes, NamesThatAreNotUtf8AreAcceptedBackAsAnswersShowThem) {
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  testing::GitRepo repo(dir_ / "odd");
  // The byte 0xFF never occurs in valid UTF-8. The hex escape ends at the "n" because that is no
  // hex digit; a following letter from a to f would be read into it.
  repo.write("pkg/bad\xffname.py", "def odd_function():\n    return 1\n");
  // The twins differ only in their one undecodable byte, so both are shown as the same name.
  repo.write("twin\xfe.py", "def left():\n    return 1\n");
  repo.write("twin\xff.py", "def right():\n    return 2\n");
  repo.add_all();
  repo.commit("odd names");
  testing::index_into(repo.path(), "odd", data_.path());
  // EF BF BD is U+FFFD encoded in UTF-8: the single bad byte becomes one replacement character.
  const std::string shown = "pkg/bad\xEF\xBF\xBDname.py";
  const Json out = run_session(data_.path(),
                               Json::array({
                                   call_step("goToDefinition", Json{{"repo", "odd"}, {"symbol", "odd_function"}}),
                                   call_step("searchCode", Json{{"repo", "odd"}, {"query", "odd_function"}}),
                                   call_step("documentSymbols", Json{{"repo", "odd"}, {"path", shown}}),
                                   call_step("documentSymbols", Json{{"repo", "odd"}, {"path", "twin\xEF\xBF\xBD.py"}}),
                               }),
                               server_env(testing::free_port()));
  const Json& results = out.at("results");
  EXPECT_EQ(answer_of(results.at(0)).at("definitions").at(0).at("path"), shown);
  EXPECT_EQ(hit_paths(results.at(1)), std::set<std::string>{shown});
  const Json outline = answer_of(results.at(2));
  ASSERT_TRUE(outline.contains("symbols")) << outline.dump();
  EXPECT_EQ(outline.at("path"), shown);
  EXPECT_EQ(outline.at("symbols").at(0).at("displayName"), "odd_function");
  EXPECT_EQ(answer_of(results.at(3)).at("error"),
            "'twin\xEF\xBF\xBD.py' matches 2 files whose names are not valid UTF-8 and read alike; rename one of them "
            "to tell them apart");
}

TEST_F(RepositoryShapes, IndexRepoRefusesABareRepositoryAndASubdirectoryBeforeWritingAnything) {
  testing::GitRepo repo(dir_ / "app");
  repo.write("src/main.py", "x = 1\n");
  repo.add_all();
  repo.commit("app");
  repo.git({"clone", "--quiet", "--bare", repo.path().string(), (dir_ / "app.git").string()});
  // The expected messages are built from canonical paths, so they hold the resolved form even
  // where the temporary directory is reached through a symlink.
  const fs::path top = fs::canonical(repo.path());
  const fs::path bare = fs::canonical(dir_ / "app.git");
  const Json out = run_session(data_.path(), Json::array({
                                                 call_step("indexRepo", Json{{"path", (repo / "src").string()}}),
                                                 call_step("indexRepo", Json{{"path", bare.string()}}),
                                             }),
                               server_env(testing::free_port()));
  const Json& results = out.at("results");
  EXPECT_EQ(answer_of(results.at(0)),
            (Json{{"error", (top / "src").string() + " is a subdirectory of the git repository " + top.string() +
                                "; index the top-level directory instead: tavrin index " + top.string()}}));
  EXPECT_EQ(answer_of(results.at(1)),
            (Json{{"error", bare.string() + " is a bare git repository: it has no working tree to index. Index a "
                                            "clone of it, or a worktree (git worktree add), instead."}}));
  // This test never calls index_into, which would itself fill the data directory; anything found
  // here would come from the refused calls.
  EXPECT_FALSE(fs::exists(data_.path() / "registry.db"));
  EXPECT_FALSE(fs::exists(data_.path() / "logs"));
  EXPECT_FALSE(fs::exists(data_.path() / "runs"));
}

}  // namespace
}  // namespace tavrin::servertest
