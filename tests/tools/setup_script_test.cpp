// The README's two commands as a newcomer runs them: setup.sh's arguments (its help names every
// component, an unknown one is refused before anything is installed), and the test command, under
// which every test finds the tools setup.sh installed without the user's PATH holding them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path SETUP = fs::path(TAVRIN_SOURCE_DIR) / "setup.sh";

process::RunResult run_setup(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bash", SETUP.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.timeout = std::chrono::milliseconds(60'000);
  return process::run(argv, options);
}

// packages, the parts in setup.d in their order, build.
std::vector<std::string> components() {
  std::vector<std::string> parts;
  for (const auto& entry : fs::directory_iterator(fs::path(TAVRIN_SOURCE_DIR) / "setup.d")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".sh")) parts.push_back(name);
  }
  std::sort(parts.begin(), parts.end());
  std::vector<std::string> out = {"packages"};
  for (const std::string& part : parts) out.push_back(part.substr(3, part.size() - 6));  // "NN-" and ".sh"
  out.push_back("build");
  return out;
}

TEST(SetupScript, HelpListsEveryComponentInItsOrder) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const process::RunResult r = run_setup({flag});
    EXPECT_EQ(r.returncode, 0) << r.stderr_text();
    EXPECT_EQ(r.stderr_text(), "");
    const std::string out = r.stdout_text();
    EXPECT_THAT(out, ::testing::StartsWith("usage: ./setup.sh [--only COMPONENT]\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("==> ")));  // nothing ran
    size_t at = 0;
    for (const std::string& name : components()) {
      const size_t found = out.find("\n  " + name + " ", at);
      ASSERT_NE(found, std::string::npos) << name << " is not listed (in order):\n" << out;
      // Each with a summary on its line.
      const size_t end = out.find('\n', found + 1);
      EXPECT_GT(text::strip(out.substr(found + 3 + name.size(), end - found - 3 - name.size())).size(), 10u) << name;
      at = found + 1;
    }
  }
}

TEST(SetupScript, AnUnknownComponentIsRefusedBeforeAnythingRuns) {
  const process::RunResult r = run_setup({"--only", "nosuch"});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(r.stdout_text(), "");
  EXPECT_EQ(r.stderr_text(), "setup.sh: unknown component 'nosuch' (choose from " +
                                 text::join(components(), ", ") + ")\n");
  const process::RunResult other = run_setup({"--only=zoekts"});
  EXPECT_EQ(other.returncode, 2);
  EXPECT_EQ(other.stdout_text(), "");
  EXPECT_THAT(other.stderr_text(), HasSubstr("unknown component 'zoekts'"));
}

// ctest gives every test the tools directory first on PATH, whatever the PATH of the shell it runs
// in; a test program started by hand sees the caller's PATH.
TEST(TestEnvironment, TheToolsComeFirstOnPathUnderCtest) {
  if (std::getenv("TAVRIN_BUILD_DIR") == nullptr) GTEST_SKIP() << "not run by ctest";
  const std::optional<fs::path> bin = testing::tools_bin_dir();
  ASSERT_TRUE(bin.has_value()) << "neither TAVRIN_TOOLS_PREFIX nor HOME is set";
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(text::split(path, ':').at(0), bin->string()) << path;
}

}  // namespace
}  // namespace tavrin
