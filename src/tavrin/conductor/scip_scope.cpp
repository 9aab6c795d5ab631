// The project settings that narrow what a SCIP indexer reads, named so that an answer missing the
// files left out can say why. Only the presence of the setting is read: a light scan of bounded
// text, never a parse of the whole configuration language.
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

// Configuration files larger than this are not read.
constexpr size_t SETTINGS_FILE_MAX = size_t{1} << 20;

std::optional<std::string> settings_text(const fs::path& path) {
  try {
    std::string text = fileio::read_regular_file(path, SETTINGS_FILE_MAX);
    if (text.size() > SETTINGS_FILE_MAX) return std::nullopt;
    return text;
  } catch (const OSError&) {
    return std::nullopt;
  }
}

bool has_json_key(std::string_view text, std::string_view key) {
  return text.find("\"" + std::string(key) + "\"") != std::string_view::npos;
}

// The first of `keys` set in the `[tool.pyright]` table of a pyproject.toml.
std::optional<std::string> pyright_table_key(std::string_view text, std::initializer_list<std::string_view> keys) {
  bool in_table = false;
  for (const std::string& raw : text::splitlines(text)) {
    const std::string line = text::strip(raw);
    if (line.starts_with('[')) {
      in_table = line == "[tool.pyright]";
      continue;
    }
    if (!in_table) continue;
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
    if (auto config = settings_text(repo_path / "pyrightconfig.json")) {
      for (std::string_view key : {"include", "exclude"}) {
        if (has_json_key(*config, key)) {
          return "pyrightconfig.json's \"" + std::string(key) + "\" limits the files scip-python reads";
        }
      }
    }
    if (auto pyproject = settings_text(repo_path / "pyproject.toml")) {
      if (auto key = pyright_table_key(*pyproject, {"include", "exclude"})) {
        return "pyproject.toml's [tool.pyright] " + *key + " limits the files scip-python reads";
      }
    }
    return std::nullopt;
  }
  if (language == "typescript" || language == "javascript") {
    if (auto config = settings_text(repo_path / "tsconfig.json")) {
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
