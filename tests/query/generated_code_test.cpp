// Symbols defined in code that the index does not hold (a module generated at build time and ignored
// by git, written before the real scip-python ran): their uses in tracked files are found, and
// goToDefinition says why it has no definition, while nothing of the generated file is kept.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "query/python_project.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"
#include "tavrin/server/navigation_tools.h"

namespace tavrin::querytest {
namespace {

TEST(GeneratedCode, UsesOfASymbolDefinedInIgnoredGeneratedCodeAreFound) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-generated-data-");
  write_python_project(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "pkg", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");
  const query::QueryService service(config::new_connection_cache(data.path()));
  const std::string_view text = PYTHON_APP;

  for (const std::string name : {"VERSION", "version_tuple"}) {
    SCOPED_TRACE(name);
    const query::ReferencesAnswer references = service.find_references("pkg", name);
    EXPECT_TRUE(references.resolved.ends_with("`pkg._version`/" + name + (name == "VERSION" ? "." : "().")))
        << references.resolved;
    std::set<std::pair<std::string, int64_t>> uses;
    for (const models::Location& l : references.references) uses.emplace(l.path, l.range.start.line);
    std::set<std::pair<std::string, int64_t>> expected = {{"pkg/app.py", line_of(text, "from pkg._version")},
                                                          {"pkg/app.py", line_of(text, "print(VERSION")}};
    if (name == "VERSION") expected.emplace("pkg/app.py", line_of(text, "return Response.status_code, VERSION"));
    EXPECT_EQ(uses, expected);

    // No definition, and why; asked by name and by the full symbol alike.
    for (const std::string& asked : {name, references.resolved}) {
      const query::DefinitionAnswer definition = service.resolve_definition("pkg", asked);
      EXPECT_EQ(definition.resolved, references.resolved);
      EXPECT_TRUE(definition.definitions.empty());
      ASSERT_TRUE(definition.note.has_value());
      EXPECT_NE(definition.note->find("pkg/_version.py, which git does not track"), std::string::npos)
          << *definition.note;
    }
  }
  // The generated file itself stays out: no document, no definition, no documentation from it.
  const sqlite::ConnectionPtr conn = service.connection("pkg");
  EXPECT_TRUE(conn->query("SELECT 1 FROM documents WHERE relative_path = 'pkg/_version.py'").empty());
  EXPECT_TRUE(conn->query("SELECT 1 FROM global_symbols WHERE symbol LIKE '%`pkg._version`/%' AND "
                          "(documentation IS NOT NULL OR symbol NOT IN (SELECT s.symbol FROM mentions m JOIN "
                          "global_symbols s ON s.id = m.symbol_id))")
                  .empty());
  // The tool answer carries the reason beside the empty list.
  const json::Json answer = server::definitions_object("VERSION", service.resolve_definition("pkg", "VERSION"));
  EXPECT_EQ(answer.at("definitions"), json::Json::array());
  EXPECT_TRUE(answer.contains("note"));
}

}  // namespace
}  // namespace tavrin::querytest
