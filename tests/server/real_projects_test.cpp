// SCIP enrichment of projects laid out like real ones, through the real index run and the official
// MCP client: a Python package in a src/ layout whose index the pinned scip-python writes with a
// class that has a definition but no SymbolInformation (annotated above its own definition under
// `from __future__ import annotations`), and a Maven project whose build enforces a recent Maven.
// Each indexes with SCIP available, and findReferences of a method used across files answers with
// references in every file that calls it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/maven_project.h"
#include "support/tools.h"

namespace tavrin::servertest {
namespace {

using ::testing::EndsWith;

void write_src_layout_package(testing::GitRepo& repo) {
  repo.write("pyproject.toml", "[project]\nname = \"shapes\"\nversion = \"0.1.0\"\n");
  repo.write("src/pkg/__init__.py", "");
  // Shape is named in an annotation above its definition and nowhere else: the indexer gives it a
  // definition but no SymbolInformation, in this document or any other.
  repo.write("src/pkg/shapes.py",
             "from __future__ import annotations\n"
             "\n"
             "\n"
             "class Registry:\n"
             "    def __init__(self, owner: Shape) -> None:\n"
             "        self.owner = owner\n"
             "\n"
             "    def describe(self) -> str:\n"
             "        return \"registry\"\n"
             "\n"
             "\n"
             "class Shape:\n"
             "    def area(self) -> int:\n"
             "        return 1\n");
  repo.write("src/pkg/report.py",
             "from pkg.shapes import Registry\n"
             "\n"
             "\n"
             "def report(registry: Registry) -> str:\n"
             "    return registry.describe()\n");
  repo.write("src/pkg/cli.py",
             "from .shapes import Registry\n"
             "\n"
             "\n"
             "def main() -> str:\n"
             "    return Registry(None).describe()\n");
  repo.add_all();
  repo.commit("src layout");
}

void write_maven_project(testing::GitRepo& repo) {
  repo.write("pom.xml",
             testing::maven_pom("  <build>\n"
                                "    <plugins>\n"
                                "      <plugin>\n"
                                "        <groupId>org.apache.maven.plugins</groupId>\n"
                                "        <artifactId>maven-enforcer-plugin</artifactId>\n"
                                "        <version>3.5.0</version>\n"
                                "        <executions>\n"
                                "          <execution>\n"
                                "            <id>enforce-maven</id>\n"
                                "            <goals><goal>enforce</goal></goals>\n"
                                "            <configuration>\n"
                                "              <rules>\n"
                                "                <requireMavenVersion><version>[3.9.6,)</version></requireMavenVersion>\n"
                                "              </rules>\n"
                                "            </configuration>\n"
                                "          </execution>\n"
                                "        </executions>\n"
                                "      </plugin>\n"
                                "    </plugins>\n"
                                "  </build>\n"
                                "</project>\n"));
  repo.write("src/main/java/demo/Shape.java",
             "package demo;\n"
             "\n"
             "public class Shape {\n"
             "    public int area() {\n"
             "        return 1;\n"
             "    }\n"
             "}\n");
  repo.write("src/main/java/demo/Report.java",
             "package demo;\n"
             "\n"
             "public class Report {\n"
             "    public int total(Shape[] shapes) {\n"
             "        int sum = 0;\n"
             "        for (Shape s : shapes) {\n"
             "            sum += s.area();\n"
             "        }\n"
             "        return sum;\n"
             "    }\n"
             "}\n");
  // Overloads: one dotted path for two symbols.
  repo.write("src/main/java/demo/Printer.java",
             "package demo;\n"
             "\n"
             "public class Printer {\n"
             "    public String print(String s) {\n"
             "        return s;\n"
             "    }\n"
             "\n"
             "    public String print(int n) {\n"
             "        return print(Integer.toString(n));\n"
             "    }\n"
             "}\n");
  repo.write("src/main/java/demo/Cli.java",
             "package demo;\n"
             "\n"
             "public class Cli {\n"
             "    public static void main(String[] args) {\n"
             "        System.out.println(new Shape().area());\n"
             "    }\n"
             "}\n");
  repo.add_all();
  repo.commit("maven project");
}

std::set<std::string> reference_paths(const Json& answer) {
  std::set<std::string> paths;
  for (const Json& r : answer.at("references")) paths.insert(r.at("path"));
  return paths;
}

void expect_available(const testing::PublishedSnapshot& published) {
  const conductor::IndexOutcome& o = published.outcome;
  std::string why;
  if (o.scip_attempt && o.scip_attempt->stderr_text) why = *o.scip_attempt->stderr_text;
  ASSERT_EQ(o.snapshot_scip_state, "available") << why;
  EXPECT_EQ(o.status, "indexed") << why;
  EXPECT_TRUE(o.has_navigation_data);
}

TEST(RealProjects, PythonSrcLayoutWithADefinitionWithoutInformation) {
  require_client();
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-real-data-");
  write_src_layout_package(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "srcpkg", data.path(), {.scip = true});
  expect_available(published);

  const std::set<std::string> all = {"src/pkg/cli.py", "src/pkg/report.py", "src/pkg/shapes.py"};
  const Json out = run_session(
      data.path(), Json::array({call_step("findReferences", {{"repo", "srcpkg"}, {"symbol", "Registry.describe"}}),
                                call_step("goToDefinition", {{"repo", "srcpkg"}, {"symbol", "Shape"}}),
                                call_step("findReferences", {{"repo", "srcpkg"}, {"symbol", "pkg.shapes.Registry"}})}));
  const Json refs = answer_of(out.at("results").at(0));
  EXPECT_THAT(refs.at("resolvedSymbol").get<std::string>(), EndsWith("/Registry#describe()."));
  EXPECT_EQ(reference_paths(refs), all);

  // The class without information still has its definition.
  const Json def = answer_of(out.at("results").at(1));
  ASSERT_EQ(def.at("definitions").size(), 1u) << def.dump();
  EXPECT_EQ(def.at("definitions").at(0).at("path"), "src/pkg/shapes.py");
  EXPECT_EQ(def.at("definitions").at(0).at("source"), "scip");
  EXPECT_EQ(def.at("definitions").at(0).at("range").at("start").at("line"), 11);

  // The module named the way the package is imported finds the class too.
  EXPECT_EQ(reference_paths(answer_of(out.at("results").at(2))), all);
}

TEST(RealProjects, MavenProjectThatRequiresARecentMaven) {
  require_client();
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_java, "scip-java");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-real-data-");
  write_maven_project(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "mvnpkg", data.path(), {.scip = true});
  expect_available(published);

  const Json out =
      run_session(data.path(), Json::array({call_step("findReferences", {{"repo", "mvnpkg"}, {"symbol", "Shape.area"}}),
                                            call_step("callHierarchy", {{"repo", "mvnpkg"}, {"symbol", "Shape.area"}}),
                                            call_step("findReferences", {{"repo", "mvnpkg"}, {"symbol", "Printer.print"}})}));
  const Json refs = answer_of(out.at("results").at(0));
  EXPECT_THAT(refs.at("resolvedSymbol").get<std::string>(), EndsWith("demo/Shape#area()."));
  EXPECT_EQ(reference_paths(refs),
            (std::set<std::string>{"src/main/java/demo/Cli.java", "src/main/java/demo/Report.java",
                                   "src/main/java/demo/Shape.java"}));
  // scip-java records no enclosing ranges: there are no call edges, and no reindex is offered.
  EXPECT_FALSE(published.facts.scip_calls);
  const Json calls = answer_of(out.at("results").at(1));
  EXPECT_EQ(calls.at("error"),
            "callHierarchy is unavailable for mvnpkg: scip-java records no enclosing ranges, so this snapshot has no "
            "call edges, and reindexing does not add them")
      << calls.dump();
  EXPECT_EQ(calls.at("recovery"), nullptr);

  // Overloads share one dotted path: the suggested qualifier is a symbol, and retrying with it answers.
  const Json overloads = answer_of(out.at("results").at(2));
  ASSERT_EQ(overloads.at("candidateTotal"), 2) << overloads.dump();
  const std::string first = overloads.at("candidates").at(0).at("symbol");
  EXPECT_EQ(overloads.at("error"), "'Printer.print' is ambiguous in mvnpkg (2 matches). Retry with a qualifier, e.g. '" +
                                       first + "'.");
  const Json retried =
      run_session(data.path(), Json::array({call_step("findReferences", {{"repo", "mvnpkg"}, {"symbol", first}})}));
  EXPECT_FALSE(answer_of(retried.at("results").at(0)).at("references").empty()) << retried.dump();
}

}  // namespace
}  // namespace tavrin::servertest
