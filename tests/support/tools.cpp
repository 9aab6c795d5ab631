/*
 * Locates executables for tests: find_tool() asks process::which first, falls back to the bin
 * directory under tools_prefix(), and returns nullopt when neither has the tool.
 */
#include "support/tools.h"

#include <unistd.h>

#include "support/tools_prefix.h"
#include "tavrin/common/process.h"

namespace tavrin::testing {

std::optional<std::filesystem::path> tools_bin_dir() {
  if (auto prefix = tools_prefix()) return *prefix / "bin";
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(const std::string& name) {
  if (auto on_path = process::which(name)) return on_path;
  if (auto dir = tools_bin_dir()) {
    const std::filesystem::path candidate = *dir / name;
    std::error_code ec;
    // The file-type check is needed because a searchable directory also passes X_OK; with ec, a
    // missing candidate gives false instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string tool_missing_message(const std::string& name) {
  return name + " is not installed (run ./setup.sh)";
}

}  // namespace tavrin::testing
