// Answers that SCIP data cannot fully back say so, through a real index run with the real
// scip-python and `scip`: a project whose pyright settings include only its package (as requests'
// pyproject.toml does) leaves its tests and root scripts without SCIP data, so references and calls
// from them are missing; and a base class defined outside the index has no location to list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conductor/cli_harness.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::server {
namespace {

using ::testing::HasSubstr;

void write_partly_included_project(testing::GitRepo& repo) {
  repo.write("pyproject.toml",
             "[project]\nname = \"fetcher\"\nversion = \"1.0.0\"\n\n[tool.pyright]\ninclude = [\"src/fetcher\"]\n");
  repo.write("src/fetcher/__init__.py", "from fetcher.api import get\n");
  repo.write("src/fetcher/api.py",
             "class FetchError(ValueError):\n"
             "    pass\n"
             "\n"
             "\n"
             "class TimeoutError_(FetchError):\n"
             "    pass\n"
             "\n"
             "\n"
             "def request(method: str, url: str) -> str:\n"
             "    return method + url\n"
             "\n"
             "\n"
             "def get(url: str) -> str:\n"
             "    return request(\"get\", url)\n");
  repo.write("tests/__init__.py", "");
  repo.write("tests/test_api.py",
             "from fetcher.api import get, request\n\n\ndef test_get():\n    assert get(\"x\") == request(\"get\", \"x\")\n");
  repo.write("tests/test_more.py", "from fetcher import get\n\n\ndef test_more():\n    assert get(\"y\")\n");
  repo.write("noxfile.py", "from fetcher.api import get\n\n\ndef session():\n    return get(\"z\")\n");
  repo.add_all();
  repo.commit("project");
}

TEST(ScipCoverage, AnswersSayWhichFilesOfTheCoveredLanguageHaveNoScipData) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-coverage-data-");
  write_partly_included_project(repo);
  const testing::PublishedSnapshot run = testing::index_into(repo.path(), "fetcher", data.path(), {.scip = true});
  ASSERT_EQ(run.outcome.snapshot_scip_state, "available");

  testing::ScopedEnv env("TAVRIN_DATA_DIR", data.path().string());
  detail::reset_services_for_tests();
  const Json uncovered = Json::array({Json{{"path", "tests/"}, {"files", 3}}, Json{{"path", "noxfile.py"}, {"files", 1}}});

  // Only the package's own uses are listed, and the answer says what it cannot see.
  const Json refs = mcp::answer_object(find_references("fetcher", "fetcher.api.get"));
  ASSERT_TRUE(refs.contains("references")) << refs.dump();
  for (const Json& location : refs.at("references")) {
    EXPECT_THAT(location.at("path").get<std::string>(), ::testing::StartsWith("src/fetcher/")) << refs.dump();
  }
  ASSERT_TRUE(refs.contains("scipCoverage")) << refs.dump();
  const Json& gap = refs.at("scipCoverage");
  EXPECT_EQ(gap.at("complete"), false);
  EXPECT_EQ(gap.at("languages"), Json::array({"python"}));
  EXPECT_EQ(gap.at("coveredFiles"), 2);
  EXPECT_EQ(gap.at("uncoveredFiles"), 4);
  EXPECT_EQ(gap.at("uncovered"), uncovered);
  EXPECT_EQ(gap.at("note"),
            "partial: SCIP data covers 2 of 6 python files of this repository; the 4 without it (tests/ (3 files), "
            "noxfile.py) were not indexed (pyproject.toml's [tool.pyright] include limits the files scip-python "
            "reads), and references in them are not listed");

  const Json calls = mcp::answer_object(call_hierarchy("fetcher", "fetcher.api.request"));
  ASSERT_TRUE(calls.contains("scipCoverage")) << calls.dump();
  EXPECT_THAT(calls.at("scipCoverage").at("note").get<std::string>(), HasSubstr("calls in them are not listed"));

  // ValueError has no location in this index: it is counted, not listed.
  const Json types = type_hierarchy("fetcher", "fetcher.api.FetchError");
  ASSERT_TRUE(types.contains("supertypes")) << types.dump();
  EXPECT_EQ(types.at("supertypes"), Json::array()) << types.dump();
  EXPECT_EQ(types.at("subtypes").size(), 1u) << types.dump();
  ASSERT_TRUE(types.contains("leftOut")) << types.dump();
  EXPECT_EQ(types.at("leftOut").at("supertypes"), 1) << types.dump();
  EXPECT_EQ(types.at("leftOut").at("subtypes"), 0) << types.dump();
  // A type whose relatives are all here says nothing more.
  const Json sub = type_hierarchy("fetcher", "fetcher.api.TimeoutError_");
  EXPECT_EQ(sub.at("supertypes").size(), 1u) << sub.dump();
  EXPECT_FALSE(sub.contains("leftOut")) << sub.dump();

  // The status surfaces show the coverage as a count.
  const Json status = get_index_status("fetcher", std::nullopt);
  ASSERT_TRUE(status.contains("scipCoverage")) << status.dump();
  EXPECT_EQ(status.at("scipCoverage"), (Json{{"languages", Json::array({"python"})},
                                             {"coveredFiles", 2},
                                             {"uncoveredFiles", 4},
                                             {"complete", false},
                                             {"uncovered", uncovered},
                                             {"reason", "pyproject.toml's [tool.pyright] include limits the files "
                                                        "scip-python reads"}}));
  const clitest::Outcome cli = clitest::run_tavrin({"status", "fetcher"}, clitest::cli_env(data.path()));
  EXPECT_EQ(cli.code, 0) << clitest::describe(cli);
  EXPECT_THAT(cli.out, HasSubstr("\nscipCoverage: 2 of 6 python files (4 without SCIP data: tests/ (3 files), "
                                 "noxfile.py); pyproject.toml's [tool.pyright] include limits the files scip-python "
                                 "reads\n"));
}

}  // namespace
}  // namespace tavrin::server
