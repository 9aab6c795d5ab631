// What a snapshot records of its SCIP attempt, over real index runs: the converter setup.sh
// installs (which keeps relationships) makes code without inheritance an empty type hierarchy, and
// a SCIP step that failed leaves its reason where the SCIP-only operations name it.
#include <gtest/gtest.h>

#include <string>

#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"

namespace tavrin::querytest {
namespace {

TEST(ScipAttemptRecord, CodeWithoutInheritanceHasAnEmptyTypeHierarchy) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_typescript, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-flat-data-");
  // The class neither extends nor implements anything, so the empty hierarchy expected below is
  // the true answer for it.
  repo.write("src/greeter.ts",
             "export class Greeter {\n  greet(name: string): string {\n    return `hello ${name}`;\n  }\n}\n");
  repo.write("src/main.ts", "import { Greeter } from \"./greeter\";\nnew Greeter().greet(\"x\");\n");
  repo.write("package.json", "{\"name\": \"flat\", \"version\": \"1.0.0\", \"private\": true}\n");
  repo.write("tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"noEmit\": true}, \"include\": [\"src\"]}\n");
  repo.add_all();
  repo.commit();
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "flat", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");
  // An ASSERT, because the next lines dereference the optional.
  ASSERT_TRUE(published.facts.scip_converter.has_value());
  EXPECT_TRUE(published.facts.scip_converter->keeps_relationships);
  EXPECT_TRUE(published.facts.scip_converter->version.starts_with("scip version")) << published.facts.scip_converter->version;
  EXPECT_TRUE(published.facts.scip_types);

  const query::QueryService service(config::new_connection_cache(data.path()));
  const query::TypeHierarchyAnswer greeter = service.type_hierarchy("flat", "Greeter");
  // The resolved name is a full SCIP symbol. Searching for the type descriptor `Greeter#` leaves
  // the scheme, package and file parts open.
  EXPECT_NE(greeter.resolved.find("Greeter#"), std::string::npos) << greeter.resolved;
  // Empty lists count as an answer here because the call returned at all: for a snapshot whose
  // converter drops relationships the same query throws CapabilityUnavailableError.
  EXPECT_TRUE(greeter.supertypes.empty());
  EXPECT_TRUE(greeter.subtypes.empty());
}

TEST(ScipAttemptRecord, AFailedScipStepIsNamedWithWhatToFix) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_typescript, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-broken-data-");
  repo.write("src/a.ts", "export function f(): number {\n  return 1;\n}\n");
  // The JSON breaks off inside `true` and closes no brace, so the SCIP step cannot read its
  // configuration. The snapshot is still published, with the state "failed" and a reason.
  repo.write("tsconfig.json", "{ \"compilerOptions\": { \"strict\": tru\n");
  repo.add_all();
  repo.commit();
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "broken", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "failed");
  ASSERT_TRUE(published.facts.scip_failure_reason.has_value());
  // Kept for the second half of the test, which looks for this same text in the error of a query.
  const std::string reason = *published.facts.scip_failure_reason;
  EXPECT_NE(reason.find("tsconfig.json"), std::string::npos) << reason;

  const query::QueryService service(config::new_connection_cache(data.path()));
  try {
    service.find_references("broken", "f");
    // Reached only when the query returns. An exception of another type passes the handler below
    // and fails the test through GoogleTest.
    ADD_FAILURE() << "expected CapabilityUnavailableError";
  } catch (const query::CapabilityUnavailableError& e) {
    // The recorded reason must stand word for word in the message, which shows that it travels
    // from the indexing run through the stored snapshot to the caller.
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    // The advice carries the slug, so the command can be run as printed.
    EXPECT_EQ(e.recovery(), "fix what the SCIP step reported, then `tavrin reindex broken --scip`");
  }
}

}  // namespace
}  // namespace tavrin::querytest
