// The package graph of Python projects, through real index runs with the real scip-python and the
// blastRadius tool function: two src/-layout repositories whose project names scip-python cannot
// read (a pyproject.toml with a TOML 1.0 array it does not parse, and a setup.cfg), so it names each
// project's own package ".", and one of them imports the other, installed as a distribution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/services.h"

namespace tavrin::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const char* const GREETING_CORE =
    "def greet(name: str) -> str:\n"
    "    return \"hi \" + name\n"
    "\n"
    "\n"
    "class Greeter:\n"
    "    def greet(self) -> str:\n"
    "        return greet(\"x\")\n";

// A library whose pyproject.toml names its distribution "greeting-lib" in a form scip-python's TOML
// reader refuses (a mixed array, as dependency groups write them).
void write_library(testing::GitRepo& repo) {
  repo.write("pyproject.toml",
             "[project]\n"
             "name = \"greeting-lib\"  # the distribution\n"
             "version = \"1.2.0\"\n"
             "\n"
             "[dependency-groups]\n"
             "dev = [\"pytest\", {include-group = \"typing\"}]\n"
             "typing = [\"mypy\"]\n");
  repo.write("src/greeting/__init__.py", "from greeting.core import greet\n");
  repo.write("src/greeting/core.py", GREETING_CORE);
  repo.add_all();
  repo.commit("library");
}

// An application named only by its setup.cfg that imports the library.
void write_application(testing::GitRepo& repo) {
  repo.write("setup.cfg", "[metadata]\nname = greeting-app\nversion = 0.1.0\n");
  repo.write("src/app/__init__.py", "");
  repo.write("src/app/main.py",
             "from greeting.core import Greeter, greet\n"
             "\n"
             "\n"
             "def run() -> str:\n"
             "    return greet(\"app\") + Greeter().greet()\n");
  repo.add_all();
  repo.commit("application");
}

// The library installed as pip installs it: its modules and a dist-info directory naming the
// distribution, in the site-packages directory of a virtual environment.
void install_library(const fs::path& site) {
  testing::write_file(site / "greeting" / "__init__.py", "from greeting.core import greet\n");
  testing::write_file(site / "greeting" / "core.py", GREETING_CORE);
  testing::write_file(site / "greeting_lib-1.2.0.dist-info" / "METADATA",
                      "Metadata-Version: 2.1\nName: greeting-lib\nVersion: 1.2.0\n");
  testing::write_file(site / "greeting_lib-1.2.0.dist-info" / "RECORD",
                      "greeting/__init__.py,,\ngreeting/core.py,,\n"
                      "greeting_lib-1.2.0.dist-info/METADATA,,\ngreeting_lib-1.2.0.dist-info/RECORD,,\n");
}

class PythonPackageGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::index_tools_installed() || !testing::find_tool("scip-python") || !testing::find_tool("scip") ||
        !process::which("python3")) {
      return;
    }
    data_ = new testing::TempDir("tavrin-graph-data-");
    library_ = new testing::GitRepo();
    application_ = new testing::GitRepo();
    write_library(*library_);
    write_application(*application_);
    // The application's own virtual environment, at its root, holds the library.
    const fs::path venv = application_->path() / ".venv";
    if (process::run({"python3", "-m", "venv", venv.string()}).returncode != 0) return;
    const process::RunResult site = process::run(
        {(venv / "bin" / "python").string(), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
    if (site.returncode != 0) return;
    install_library(text::strip(site.stdout_text()));
    library_run_ = new testing::PublishedSnapshot(
        testing::index_into(library_->path(), "greeting", data_->path(), {.scip = true}));
    application_run_ = new testing::PublishedSnapshot(
        testing::index_into(application_->path(), "app", data_->path(), {.scip = true}));
  }
  static void TearDownTestSuite() {
    delete application_run_;
    delete library_run_;
    delete application_;
    delete library_;
    delete data_;
  }
  void SetUp() override {
    if (application_run_ == nullptr) {
      GTEST_SKIP() << "zoekt-git-index, scip-python, scip or python3 (with venv) is not installed (run ./setup.sh)";
    }
    ASSERT_EQ(library_run_->outcome.snapshot_scip_state, "available");
    ASSERT_EQ(application_run_->outcome.snapshot_scip_state, "available");
    env_.set("TAVRIN_DATA_DIR", data_->path().string());
    detail::reset_services_for_tests();
  }
  void TearDown() override { detail::reset_services_for_tests(); }

  testing::ScopedEnv env_;
  static inline testing::TempDir* data_ = nullptr;
  static inline testing::GitRepo* library_ = nullptr;
  static inline testing::GitRepo* application_ = nullptr;
  static inline testing::PublishedSnapshot* library_run_ = nullptr;
  static inline testing::PublishedSnapshot* application_run_ = nullptr;
};

TEST_F(PythonPackageGraph, TheImportingProjectIsADependentOfTheImportedOnesDistribution) {
  const Json expected = Json::array({Json{{"repo", "app"}, {"package", "python:greeting-app"}, {"hops", 1}}});
  for (const std::string package : {"greeting-lib", "python:greeting-lib"}) {
    const Json a = blast_radius_tool("greeting", package);
    EXPECT_EQ(a.value("dependents", Json()), expected) << a.dump();
  }
  // A symbol of the library, as the application's index names it, finds the same dependent.
  const Json by_symbol = blast_radius_tool("greeting", "scip-python python greeting-lib 1.2.0 `greeting.core`/greet().");
  EXPECT_EQ(by_symbol.value("dependents", Json()), expected) << by_symbol.dump();
  // The application has nobody depending on it.
  EXPECT_EQ(blast_radius_tool("app", "greeting-app").value("dependents", Json()), Json::array());
}

// The name as a user writes it finds the distribution (the packaging standard's normalisation); a
// package the repository does not have is an error naming the ones it has, never an empty answer.
TEST_F(PythonPackageGraph, PackageNamesMatchAsPythonNormalisesThemAndAnUnknownOneIsAnError) {
  const Json expected = Json::array({Json{{"repo", "app"}, {"package", "python:greeting-app"}, {"hops", 1}}});
  for (const std::string package : {"Greeting_Lib", "greeting.lib", "python:GREETING-lib"}) {
    const Json a = blast_radius_tool("greeting", package);
    EXPECT_EQ(a.value("dependents", Json()), expected) << a.dump();
    EXPECT_EQ(a.value("freshness", Json()), "unknown") << a.dump();
  }
  const Json unknown = blast_radius_tool("greeting", "pypi:click");
  EXPECT_EQ(unknown, (Json{{"error", "no package 'pypi:click' is registered for greeting \u2014 its packages: "
                                     "python:greeting-lib"},
                           {"knownPackages", Json::array({"python:greeting-lib"})}}));
}

// blastRadius takes the symbol goToDefinition resolved, whose package is the unnamed ".", and a
// symbol of the distribution the application has installed starts from that distribution.
TEST_F(PythonPackageGraph, BlastRadiusAcceptsTheSymbolsTheOtherToolsResolve) {
  const Json app_depends = Json::array({Json{{"repo", "app"}, {"package", "python:greeting-app"}, {"hops", 1}}});
  struct Case {
    std::string repo;
    std::string name;
    Json dependents;
  };
  for (const Case& c : std::vector<Case>{
           {"greeting", "greeting.core.Greeter", app_depends},
           {"greeting", "greeting.core.greet", app_depends},
           {"app", "app.main.run", Json::array()},
       }) {
    const Json definition = mcp::answer_object(go_to_definition(c.repo, c.name));
    const std::string resolved = definition.value("resolvedSymbol", "");
    ASSERT_THAT(resolved, HasSubstr("scip-python python . ")) << definition.dump();
    const Json a = blast_radius_tool(c.repo, resolved);
    EXPECT_EQ(a.value("dependents", Json()), c.dependents) << a.dump();
  }
  const Json installed = blast_radius_tool("app", "scip-python python greeting-lib 1.2.0 `greeting.core`/greet().");
  EXPECT_EQ(installed.value("dependents", Json()), app_depends) << installed.dump();
}

TEST_F(PythonPackageGraph, DottedPathsOfAnUnnamedProjectNeverStartWithTheNamePlaceholder) {
  // `greet` is both a function and a method of the library: the answer lists both candidates.
  const Json a = mcp::answer_object(go_to_definition("greeting", "greet"));
  ASSERT_TRUE(a.contains("candidates")) << a.dump();
  for (const Json& c : a.at("candidates")) {
    EXPECT_THAT(c.at("dottedPath").get<std::string>(), Not(StartsWith("."))) << a.dump();
  }
  EXPECT_THAT(a.at("error").get<std::string>(), Not(HasSubstr("'.."))) << a.dump();
  const Json qualified = mcp::answer_object(go_to_definition("greeting", "greeting.core.Greeter.greet"));
  EXPECT_EQ(qualified.value("definitions", Json::array()).size(), 1u) << qualified.dump();
}

}  // namespace
}  // namespace tavrin::server
