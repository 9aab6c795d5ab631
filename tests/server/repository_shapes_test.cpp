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

std::map<std::string, std::string> server_env(int port) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (auto tools = testing::tools_bin_dir()) path = tools->string() + ":" + path;
  return {{"PATH", path}, {"TAVRIN_ZOEKT_PORT", std::to_string(port)}};
}

std::set<std::string> hit_paths(const Json& step_result) {
  std::set<std::string> out;
  const Json answer = answer_of(step_result);
  for (const Json& hit : answer.at("hits")) out.insert(hit.at("path").get<std::string>());
  return out;
}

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
  main.git({"worktree", "add", "--quiet", (dir_ / "feature").string(), "-b", "feature"});
  main.write("main_only.py", "MAIN_ONLY_MARKER = 2\n");
  main.add_all();
  main.commit("main moves on");
  testing::GitRepo feature(dir_ / "feature");
  feature.write("feature_only.py", "FEATURE_ONLY_MARKER = 3\n");
  feature.add_all();
  feature.commit("feature work");
  main.git({"init", "--quiet", "--separate-git-dir", (dir_ / "elsewhere.git").string(), (dir_ / "separate").string()});
  testing::GitRepo separate(dir_ / "separate");
  separate.write("separate.py", "SEPARATE_MARKER = 4\n");
  separate.add_all();
  separate.commit("separate");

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
  EXPECT_EQ(hit_paths(results.at(0)), (std::set<std::string>{"shared.py", "feature_only.py"}));
  EXPECT_EQ(hit_paths(results.at(1)), (std::set<std::string>{"shared.py", "main_only.py"}));
  EXPECT_EQ(hit_paths(results.at(2)), (std::set<std::string>{"separate.py"}));
}

TEST_F(RepositoryShapes, IndexRepoRefusesABareRepositoryAndASubdirectoryBeforeWritingAnything) {
  testing::GitRepo repo(dir_ / "app");
  repo.write("src/main.py", "x = 1\n");
  repo.add_all();
  repo.commit("app");
  repo.git({"clone", "--quiet", "--bare", repo.path().string(), (dir_ / "app.git").string()});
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
  EXPECT_FALSE(fs::exists(data_.path() / "registry.db"));
  EXPECT_FALSE(fs::exists(data_.path() / "logs"));
  EXPECT_FALSE(fs::exists(data_.path() / "runs"));
}

}  // namespace
}  // namespace tavrin::servertest
