// Nothing outside a repository reaches its answers: a Python repository that commits a link to a
// file outside (`passwd.py -> /etc/passwd`), a link to a directory outside (`etc -> /etc`) and a
// submodule, indexed by the real run with the real scip-python, zoekt and (when installed) the test
// embedding model, then asked through the official MCP client.
#include <gtest/gtest.h>

#include <set>

#include "server/mcp_session.h"
#include "support/ports.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/test_model.h"
#include "support/tools.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/semantic/store.h"

namespace tavrin::servertest {
namespace {

// A name that /etc/passwd defines when it is read as Python (`daemon:x:1:1:...`), and texts that
// only what lies outside the repository holds.
constexpr std::string_view PASSWD_NAME = "daemon";
const std::vector<std::string> OUTSIDE_TEXTS = {"nologin", "etc/", "vendored/", "sitecustomize"};

std::map<std::string, std::string> server_env(int port) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (auto tools = testing::tools_bin_dir()) path = tools->string() + ":" + path;
  return {{"PATH", path}, {"TAVRIN_ZOEKT_PORT", std::to_string(port)}};
}

class OutsideRepository : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::index_tools_installed() || !testing::find_tool("scip-python") || !testing::find_tool("scip")) return;
    data_ = new testing::TempDir("tavrin-outside-data-");
    vendored_ = new testing::GitRepo();
    vendored_->write("sub.py", "def vendored_helper():\n    return 1\n");
    vendored_->add_all();
    vendored_->commit("vendored");
    repo_ = new testing::GitRepo();
    repo_->write("main.py",
                 "from vendored.sub import vendored_helper\n"
                 "\n"
                 "\n"
                 "def main():\n"
                 "    return vendored_helper()\n");
    repo_->symlink("/etc/passwd", "passwd.py");
    repo_->symlink("/etc", "etc");
    repo_->add_all();
    repo_->git({"-c", "protocol.file.allow=always", "submodule", "--quiet", "add", vendored_->path().string(),
                "vendored"});
    repo_->commit("hostile");
    std::optional<testing::ScopedEnv> model;
    if (auto dir = testing::test_model_dir()) model.emplace("TAVRIN_EMBEDDING_MODEL", dir->string());
    published_ = new testing::PublishedSnapshot(
        testing::index_into(repo_->path(), "hostile", data_->path(), {.scip = true, .semantic = model.has_value()}));
  }
  static void TearDownTestSuite() {
    delete published_;
    delete repo_;
    delete vendored_;
    delete data_;
    published_ = nullptr;
    repo_ = vendored_ = nullptr;
    data_ = nullptr;
  }
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
    TAVRIN_REQUIRE_TOOL(scip, "scip");
  }

  static inline testing::TempDir* data_ = nullptr;
  static inline testing::GitRepo* vendored_ = nullptr;
  static inline testing::GitRepo* repo_ = nullptr;
  static inline testing::PublishedSnapshot* published_ = nullptr;
};

TEST_F(OutsideRepository, TheSnapshotHoldsOnlyTheRepositorysOwnFiles) {
  ASSERT_EQ(published_->outcome.snapshot_scip_state, "available");
  auto conn = sqlite::Connection::open_immutable(published_->outcome.db_path);
  std::set<std::string> documents;
  for (const auto& row : conn->query("SELECT relative_path FROM documents")) {
    documents.insert(std::get<std::string>(row[0]));
  }
  EXPECT_EQ(documents, std::set<std::string>{"main.py"});
  for (const auto& row : conn->query("SELECT symbol, COALESCE(documentation, '') FROM global_symbols")) {
    const std::string symbol = std::get<std::string>(row[0]);
    EXPECT_EQ(symbol.find("passwd"), std::string::npos) << symbol;
    EXPECT_EQ(symbol.find("etc"), std::string::npos) << symbol;
    // The submodule's function stays only as what main.py names: nothing its own file says of it.
    if (symbol.find("vendored_helper") != std::string::npos) {
      EXPECT_EQ(std::get<std::string>(row[1]), "") << symbol;
    }
  }
  EXPECT_TRUE(conn->query("SELECT 1 FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id "
                          "WHERE s.symbol LIKE '%vendored_helper%'")
                  .empty());
}

TEST_F(OutsideRepository, AnswersNeverShowWhatLiesOutside) {
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  const Json out = run_session(data_->path(),
                               Json::array({
                                   call_step("documentSymbols", Json{{"repo", "hostile"}, {"path", "passwd.py"}}),
                                   call_step("goToDefinition", Json{{"repo", "hostile"}, {"symbol", PASSWD_NAME}}),
                                   call_step("goToDefinition", Json{{"repo", "hostile"}, {"symbol", "vendored_helper"}}),
                                   call_step("findReferences", Json{{"repo", "hostile"}, {"symbol", "main"}}),
                                   call_step("searchCode", Json{{"repo", "hostile"}, {"query", PASSWD_NAME}}),
                                   call_step("searchCode", Json{{"repo", "hostile"}, {"query", "vendored_helper"}}),
                                   call_step("documentSymbols", Json{{"repo", "hostile"}, {"path", "main.py"}}),
                               }),
                               server_env(testing::free_port()));
  const Json& results = out.at("results");
  ASSERT_EQ(results.size(), 7u);
  for (const Json& r : results) {
    const std::string text = answer_of(r).dump();
    for (const std::string& outside : OUTSIDE_TEXTS) EXPECT_EQ(text.find(outside), std::string::npos) << text;
  }
  EXPECT_TRUE(answer_of(results.at(0)).contains("error"));
  EXPECT_TRUE(answer_of(results.at(1)).contains("error"));
  // The submodule's function has no definition here, and the answer says where it lies, by the
  // submodule's own entry alone.
  EXPECT_EQ(answer_of(results.at(2)).at("definitions"), Json::array()) << answer_of(results.at(2)).dump();
  EXPECT_NE(answer_of(results.at(2)).value("note", "").find("vendored (submodule)"), std::string::npos)
      << answer_of(results.at(2)).dump();
  // The repository's own file answers, and a search finds its own use of the vendored name.
  EXPECT_EQ(answer_of(results.at(3)).at("references").size(), 1u) << answer_of(results.at(3)).dump();
  EXPECT_EQ(answer_of(results.at(4)).at("hits"), Json::array());
  const Json own_hits = answer_of(results.at(5)).at("hits");
  for (const Json& hit : own_hits) EXPECT_EQ(hit.at("path"), "main.py");
  std::vector<std::string> names;
  const Json outline = answer_of(results.at(6)).at("symbols");
  for (const Json& sym : outline) names.push_back(sym.at("displayName"));
  EXPECT_EQ(names, (std::vector<std::string>{"__init__", "main"}));
}

TEST_F(OutsideRepository, TheVectorTableHoldsOnlyTheRepositorysOwnFiles) {
  if (!testing::test_model_dir()) GTEST_SKIP() << testing::test_model_missing_message();
  ASSERT_TRUE(published_->outcome.semantic_ok);
  std::set<std::string> paths;
  for (const auto& group : semantic::SemanticStore(config::lancedb_dir(data_->path())).rows_by_path("hostile")) {
    paths.insert(group.file_path);
  }
  EXPECT_EQ(paths, std::set<std::string>{"main.py"});
}

}  // namespace
}  // namespace tavrin::servertest
