#pragma once
// Where setup.sh installs the pinned tools (<prefix>/bin) and the test embedding model
// (<prefix>/models): $TAVRIN_TOOLS_PREFIX, else $HOME/.local/share/tavrin-tools. Free of the test
// framework, so that benches use it too.
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tavrin::testing {

// Absent when neither TAVRIN_TOOLS_PREFIX nor HOME is set.
inline std::optional<std::filesystem::path> tools_prefix() {
  if (const char* prefix = std::getenv("TAVRIN_TOOLS_PREFIX"); prefix != nullptr && *prefix != '\0') {
    return std::filesystem::path(prefix);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "tavrin-tools";
  }
  return std::nullopt;
}

}  // namespace tavrin::testing
