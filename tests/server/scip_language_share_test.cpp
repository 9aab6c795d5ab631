// A C repository with a few Python helper scripts, indexed for real with the SCIP indexers on PATH:
// Python is no substantial share of its sources, so no SCIP indexer runs over the scripts, the
// run records SCIP "unsupported", and the SCIP-only tools and the capability report say why they
// cannot answer instead of offering a reindex that cannot help. Definitions still come from the
// syntax baseline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::server {
namespace {

using ::testing::StartsWith;

void write_c_repository(testing::GitRepo& repo) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    repo.write("src/unit" + n + ".c", "int unit" + n + "(int x) {\n    return x + " + n + ";\n}\n");
  }
  repo.write("src/dict.h", "int dictAdd(int key);\n");
  repo.write("src/dict.c", "#include \"dict.h\"\n\nint dictAdd(int key) {\n    return key;\n}\n");
  repo.write("utils/gen.py", "def generate():\n    return 1\n");
  repo.write("utils/check.py", "from gen import generate\n\n\ndef check():\n    return generate()\n");
  repo.add_all();
  repo.commit("sources");
}

TEST(ScipLanguageShare, ACRepositoryWithPythonScriptsGetsNoScipAndSaysWhy) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-share-data-");
  write_c_repository(repo);
  const testing::PublishedSnapshot run = testing::index_into(repo.path(), "cdict", data.path(), {.scip = true});
  EXPECT_EQ(run.outcome.snapshot_scip_state, "unsupported");
  EXPECT_FALSE(run.outcome.scip_attempt.has_value());
  EXPECT_EQ(run.outcome.status, "indexed");

  testing::ScopedEnv env("TAVRIN_DATA_DIR", data.path().string());
  detail::reset_services_for_tests();
  const Json def = mcp::answer_object(go_to_definition("cdict", "unit3"));
  ASSERT_TRUE(def.contains("definitions")) << def.dump();
  EXPECT_EQ(def.at("definitions").at(0).at("source"), "tree-sitter");

  const Json refs = mcp::answer_object(find_references("cdict", "dictAdd"));
  EXPECT_EQ(refs.value("error", ""),
            "findReferences is unavailable for cdict: references need SCIP data, which this repository's language "
            "does not have (no SCIP indexer runs for it; the syntax baseline still serves documentSymbols and "
            "goToDefinition)")
      << refs.dump();
  EXPECT_EQ(refs.at("recovery"), nullptr);

  const Json status = get_index_status("cdict", std::nullopt);
  const Json& tools = status.at("capabilities").at("tools");
  for (const auto& [tool, label] : std::vector<std::pair<std::string, std::string>>{
           {"findReferences", "SCIP occurrence"}, {"callHierarchy", "SCIP call-edge"}, {"typeHierarchy", "SCIP relationship"}}) {
    EXPECT_EQ(tools.at(tool), (Json{{"available", false},
                                    {"providers", Json::array()},
                                    {"reason", "no " + label + " data in this snapshot: this repository's language has no "
                                                               "SCIP indexer"},
                                    {"recovery", nullptr}}))
        << tool;
  }
  EXPECT_THAT(tools.at("goToDefinition").at("providers"), ::testing::ElementsAre("tree-sitter"));
  detail::reset_services_for_tests();
}

}  // namespace
}  // namespace tavrin::server
