// The project settings that narrow what a SCIP indexer reads, as the index run records them for
// answers that miss the files left out: a table of real configuration shapes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "tavrin/conductor/conductor.h"

namespace tavrin::conductor {
namespace {

using testing::TempDir;

TEST(ScipScopeSetting, NamesTheSettingThatNarrowsTheIndexer) {
  struct Case {
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> setting;
  };
  const std::vector<Case> cases = {
      {"python",
       {{"pyproject.toml", "[project]\nname = \"requests\"\n\n[tool.pyright]\ninclude = [\"src/requests\"]\n"}},
       "pyproject.toml's [tool.pyright] include limits the files scip-python reads"},
      {"python",
       {{"pyproject.toml", "[tool.pyright]\n  exclude=[\"tests\"]\n[tool.ruff]\ninclude = [\"x\"]\n"}},
       "pyproject.toml's [tool.pyright] exclude limits the files scip-python reads"},
      // Another tool's include, or a pyright table without one, narrows nothing.
      {"python", {{"pyproject.toml", "[tool.ruff]\ninclude = [\"src\"]\n[tool.pyright]\ntypeCheckingMode = \"strict\"\n"}},
       std::nullopt},
      {"python", {{"pyproject.toml", "[tool.pyright]\nincludeTests = true\n"}}, std::nullopt},
      {"python",
       {{"pyrightconfig.json", "{\n  \"include\": [\"src\"]\n}\n"}, {"pyproject.toml", "[tool.pyright]\ninclude = []\n"}},
       "pyrightconfig.json's \"include\" limits the files scip-python reads"},
      {"typescript", {{"tsconfig.json", "{\"compilerOptions\": {}, \"include\": [\"src\"]}\n"}},
       "tsconfig.json's \"include\" limits the files scip-typescript reads"},
      {"typescript", {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"}}, std::nullopt},
      {"python", {}, std::nullopt},
      {"java", {{"pyproject.toml", "[tool.pyright]\ninclude = [\"src\"]\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir repo;
    for (const auto& [name, text] : c.files) testing::write_file(repo.path() / name, text);
    EXPECT_EQ(scip_scope_setting(repo.path(), c.language), c.setting)
        << c.language << " " << (c.files.empty() ? "(no files)" : c.files.front().second);
  }
}

}  // namespace
}  // namespace tavrin::conductor
