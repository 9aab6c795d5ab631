// A `repo` argument that names no repository, through the tool functions over a data directory
// made by a real index run: every tool that takes a repository answers an error that names the
// argument and lists the registered slugs (or says that none is indexed yet), and a name the
// command line would accept for a registered repository (`Cobra` for `cobra`) answers for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::server {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string DASH = "\xE2\x80\x94";

// Every tool that takes a repository, called for `repo`.
std::vector<std::pair<std::string, Json>> every_tool(const std::string& repo) {
  return {
      {"documentSymbols", mcp::answer_object(document_symbols(repo, "cmd/root.py"))},
      {"goToDefinition", mcp::answer_object(go_to_definition(repo, "execute"))},
      {"findReferences", mcp::answer_object(find_references(repo, "execute"))},
      {"callHierarchy", mcp::answer_object(call_hierarchy(repo, "execute"))},
      {"typeHierarchy", type_hierarchy(repo, "Command")},
      {"getIndexStatus", get_index_status(repo, std::nullopt)},
      {"searchCode", mcp::answer_object(search_code("execute", repo))},
      {"semanticSearch", semantic_search_tool(repo, "run a command", 5)},
      {"blastRadius", blast_radius_tool(repo, "cobra")},
  };
}

class UnknownRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    env_.set("TAVRIN_DATA_DIR", data_.path().string());
    // No zoekt web server is wanted: an unknown repository must be refused before any search.
    env_.set("TAVRIN_ZOEKT_BIN", "/nonexistent/zoekt-webserver");
    detail::reset_services_for_tests();
  }
  void TearDown() override { detail::reset_services_for_tests(); }

  void index_cobra() {
    repo_.write("cmd/root.py", "class Command:\n    def execute(self):\n        return 1\n");
    repo_.add_all();
    repo_.commit("sources");
    testing::index_into(repo_.path(), "cobra", data_.path());
  }

  testing::ScopedEnv env_;
  testing::TempDir data_{"tavrin-unknown-data-"};
  testing::GitRepo repo_;
};

TEST_F(UnknownRepo, EveryToolNamesTheArgumentAndListsTheRegisteredSlugs) {
  index_cobra();
  registry::Registry(config::registry_path(data_.path()))
      .upsert("flask", "/srv/flask", "python", std::nullopt, registry::FAILED_STATUS);
  for (const auto& [tool, a] : every_tool("nope")) {
    EXPECT_EQ(a.value("error", ""),
              "no repository named 'nope' is registered " + DASH + " registered repositories: cobra, flask")
        << tool << ": " << a.dump();
    EXPECT_EQ(a.value("registeredRepos", Json()), Json::array({"cobra", "flask"})) << tool;
    EXPECT_EQ(a.value("recoveryTool", ""), "indexRepo") << tool;
  }
}

TEST_F(UnknownRepo, AnEmptyDataDirectorySaysThatNothingIsIndexedYet) {
  for (const auto& [tool, a] : every_tool("Cobra")) {
    EXPECT_EQ(a.value("error", ""), "no repository named 'Cobra' is registered " + DASH + " no repository is indexed yet")
        << tool << ": " << a.dump();
    EXPECT_EQ(a.value("registeredRepos", Json()), Json::array()) << tool;
  }
}

TEST_F(UnknownRepo, ANameTheCommandLineAcceptsAnswersForItsSlug) {
  index_cobra();
  for (const std::string name : {"Cobra", " cobra ", "COBRA"}) {
    const Json a = mcp::answer_object(go_to_definition(name, "execute"));
    EXPECT_EQ(a.value("definitions", Json()), mcp::answer_object(go_to_definition("cobra", "execute")).at("definitions"))
        << name << ": " << a.dump();
    const Json status = get_index_status(name, std::nullopt);
    EXPECT_EQ(status.value("indexed", false), true) << name << ": " << status.dump();
    EXPECT_EQ(status.value("status", Json()), "indexed") << name;
    // Indexed without SCIP data, cobra has no packages: the answer is cobra's, not the unknown slug's.
    EXPECT_EQ(blast_radius_tool(name, "python:cobra"),
              (Json{{"error", "no package 'python:cobra' is registered for cobra " + DASH +
                                  " it has no packages in the dependency graph"},
                    {"knownPackages", Json::array()}}))
        << name;
  }
}

TEST_F(UnknownRepo, ASlugWhoseFirstRunWasJustStartedIsNotUnknown) {
  // indexRepo writes the launch record before the run registers the repository.
  jobs::write_launch_record("starting", config::index_log("starting", data_.path()), {.root = data_.path()});
  const Json status = get_index_status("starting", std::nullopt);
  EXPECT_FALSE(status.contains("error")) << status.dump();
  EXPECT_EQ(status.value("indexed", true), false);
  EXPECT_EQ(status.at("indexing").at("state"), "starting") << status.dump();
  const Json def = mcp::answer_object(go_to_definition("starting", "x"));
  EXPECT_EQ(def.value("error", ""), "no published index for local/starting@default") << def.dump();
}

}  // namespace
}  // namespace tavrin::server
