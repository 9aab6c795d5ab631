#pragma once
// External programs in tests: finding an installed tool, and skipping a test (never faking it)
// when the tool is absent. setup.sh installs the pinned tools into <prefix>/bin, where <prefix> is
// $TAVRIN_TOOLS_PREFIX or $HOME/.local/share/tavrin-tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::testing {

// <prefix>/bin of the tools that setup.sh installs; absent when neither TAVRIN_TOOLS_PREFIX nor
// HOME is set.
std::optional<std::filesystem::path> tools_bin_dir();

// An executable called `name`: looked up on PATH first, then in tools_bin_dir().
std::optional<std::filesystem::path> find_tool(const std::string& name);

// "<name> is not installed (run ./setup.sh)".
std::string tool_missing_message(const std::string& name);

}  // namespace tavrin::testing

// Declares `const std::filesystem::path var` naming the tool, or skips the current test with
// "<name> is not installed (run ./setup.sh)". Use in a TEST body (or a void helper).
#define TAVRIN_REQUIRE_TOOL(var, name)                                                  \
  const std::optional<std::filesystem::path> var##_found_ = ::tavrin::testing::find_tool(name); \
  if (!var##_found_) GTEST_SKIP() << ::tavrin::testing::tool_missing_message(name);     \
  const std::filesystem::path var = *var##_found_
