#include "support/tools.h"

#include <unistd.h>

#include <cstdlib>

#include "tavrin/common/process.h"

namespace tavrin::testing {

std::optional<std::filesystem::path> tools_bin_dir() {
  if (const char* prefix = std::getenv("TAVRIN_TOOLS_PREFIX"); prefix != nullptr && *prefix != '\0') {
    return std::filesystem::path(prefix) / "bin";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "tavrin-tools" / "bin";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(const std::string& name) {
  if (auto on_path = process::which(name)) return on_path;
  if (auto dir = tools_bin_dir()) {
    const std::filesystem::path candidate = *dir / name;
    std::error_code ec;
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
