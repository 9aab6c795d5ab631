// The project settings that narrow what a SCIP indexer reads, named so that an answer missing the
// files left out can say why. Only the presence of the setting is read: a light scan of bounded
// text, never a parse of the whole configuration language.
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

bool has_json_key(std::string_view text, std::string_view key) {
  return text.find("\"" + std::string(key) + "\"") != std::string_view::npos;
}

// The first of `keys` set in the `[tool.pyright]` table of a pyproject.toml.
std::optional<std::string> pyright_table_key(std::string_view text, std::initializer_list<std::string_view> keys) {
  for (const std::string& line : detail::section_lines(text, "tool.pyright")) {
    for (std::string_view key : keys) {
      if (!line.starts_with(key)) continue;
      const std::string rest = text::lstrip(std::string_view(line).substr(key.size()));
      if (rest.starts_with('=')) return std::string(key);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scip_scope_setting(const fs::path& repo_path, std::string_view language) {
  if (language == "python") {
    if (auto config = detail::read_packaging_file(repo_path / "pyrightconfig.json")) {
      for (std::string_view key : {"include", "exclude"}) {
        if (has_json_key(*config, key)) {
          return "pyrightconfig.json's \"" + std::string(key) + "\" limits the files scip-python reads";
        }
      }
    }
    if (auto pyproject = detail::read_packaging_file(repo_path / "pyproject.toml")) {
      if (auto key = pyright_table_key(*pyproject, {"include", "exclude"})) {
        return "pyproject.toml's [tool.pyright] " + *key + " limits the files scip-python reads";
      }
    }
    return std::nullopt;
  }
  if (language == "typescript" || language == "javascript") {
    if (auto config = detail::read_packaging_file(repo_path / "tsconfig.json")) {
      for (std::string_view key : {"include", "files", "exclude"}) {
        if (has_json_key(*config, key)) {
          return "tsconfig.json's \"" + std::string(key) + "\" limits the files scip-typescript reads";
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::conductor
