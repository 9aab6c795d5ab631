// The name a Python project is published under, read from its packaging files the way a packaging
// tool would find it, without executing anything. The graph names a repository's own package with
// it where the SCIP indexer could not (scip-python gives "." when it cannot read the name), so that
// the references of other repositories, which name the installed distribution, meet it.
#include <algorithm>
#include <filesystem>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

using detail::read_packaging_file;
using detail::section_lines;

// These files are the repository's: everything here is read with plain character tests, linear in the
// length of a line however long it is.

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_word_char(char c) { return is_alnum(c) || c == '_'; }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t skip_spaces(std::string_view s, size_t at) {
  while (at < s.size() && is_ascii_space(s[at])) ++at;
  return at;
}

// Packaging files are small; anything larger is not one.
constexpr size_t PACKAGING_FILE_LIMIT = size_t{1} << 20;

// A distribution name as packaging accepts it: ASCII letters and digits, with ".", "_" and "-"
// inside.
bool is_distribution_name(std::string_view name) {
  return !name.empty() && is_alnum(name.front()) && is_alnum(name.back()) &&
         std::all_of(name.begin(), name.end(), is_name_char);
}

// The text of a one-line TOML string value ("x" or 'x'), absent for anything else.
std::optional<std::string> toml_string(std::string_view value) {
  if (value.empty() || (value[0] != '"' && value[0] != '\'')) return std::nullopt;
  const size_t close = value.find(value[0], 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(value.substr(1, close - 1));
}

// The first `name <separator> value` line of the section headed `[section]`, its value stripped;
// read line by line, as a full TOML or INI parser would refuse the whole file for a construct it
// does not know elsewhere in it. `read` turns the value text into the name (absent: look on).
template <class Read>
std::optional<std::string> section_name(std::string_view file, std::string_view section, std::string_view separators,
                                        Read read) {
  for (const std::string& line : section_lines(file, section)) {
    if (!line.starts_with("name")) continue;
    const std::string rest = text::strip(std::string_view(line).substr(4));
    if (rest.empty() || separators.find(rest.front()) == std::string_view::npos) continue;
    if (std::optional<std::string> name = read(text::strip(std::string_view(rest).substr(1)))) return name;
  }
  return std::nullopt;
}

// `name = "..."` of the first of `tables` that holds one.
std::optional<std::string> toml_table_name(std::string_view toml, const std::vector<std::string_view>& tables) {
  for (std::string_view table : tables) {
    if (auto name = section_name(toml, table, "=", toml_string)) return name;
  }
  return std::nullopt;
}

// `name = ...` (or `name: ...`) of the [metadata] section of a setup.cfg.
std::optional<std::string> setup_cfg_name(std::string_view cfg) {
  return section_name(cfg, "metadata", "=:", [](std::string value) { return std::optional<std::string>(value); });
}

// The literal `name="..."` argument of the setup() call of a setup.py.
std::optional<std::string> setup_py_name(std::string_view source) {
  const size_t call = source.find("setup(");
  if (call == std::string_view::npos) return std::nullopt;
  for (size_t at = source.find("name", call); at != std::string_view::npos; at = source.find("name", at + 1)) {
    if (is_word_char(source[at - 1])) continue;  // a word that ends in "name"
    size_t i = skip_spaces(source, at + 4);
    if (i >= source.size() || source[i] != '=') continue;
    i = skip_spaces(source, i + 1);
    if (i >= source.size() || (source[i] != '"' && source[i] != '\'')) continue;
    const size_t close = source.find_first_of("\"'\n", i + 1);
    if (close == std::string_view::npos || close == i + 1 || source[close] != source[i]) continue;
    return std::string(source.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// The distribution name a requirement starts with ("click>=8.1.3; python_version > '3'" gives
// "click"), or absent.
std::optional<std::string> requirement_name(std::string_view requirement) {
  const size_t start = skip_spaces(requirement, 0);
  if (start >= requirement.size() || !is_alnum(requirement[start])) return std::nullopt;
  size_t end = start;
  while (end < requirement.size() && is_name_char(requirement[end])) ++end;
  return std::string(requirement.substr(start, end - start));
}

// The strings of the TOML array `key = [ ... ]` of a section, read across lines.
std::vector<std::string> toml_string_array(std::string_view toml, std::string_view section, std::string_view key) {
  std::vector<std::string> out;
  std::string array;
  bool reading = false;
  for (const std::string& line : section_lines(toml, section)) {
    if (!reading) {
      if (!line.starts_with(key)) continue;
      const std::string rest = text::strip(std::string_view(line).substr(key.size()));
      if (!rest.starts_with("=")) continue;
      reading = true;
      array = rest.substr(1);
    } else {
      array += "\n" + line;
    }
    if (array.find(']') != std::string::npos) break;
  }
  // Each quoted string: an opening quote, then text up to the next quote of either kind on its line.
  for (size_t open = array.find_first_of("\"'"); open != std::string::npos;) {
    const size_t close = array.find_first_of("\"'\n", open + 1);
    if (close == std::string::npos) break;
    if (array[close] == '\n') {
      open = array.find_first_of("\"'", close);
      continue;
    }
    out.push_back(array.substr(open + 1, close - open - 1));
    open = array.find_first_of("\"'", close + 1);
  }
  return out;
}

// The requirements of `install_requires` in the [options] section of a setup.cfg: its value and
// the indented lines that continue it.
std::vector<std::string> setup_cfg_requirements(std::string_view cfg) {
  std::vector<std::string> out;
  bool inside = false;
  bool reading = false;
  for (const std::string& raw : text::splitlines(cfg)) {
    const std::string line = text::strip(raw);
    if (line.starts_with("[")) {
      inside = line == "[options]";
      reading = false;
      continue;
    }
    if (!inside) continue;
    const bool continued = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    if (reading && continued) {
      if (!line.empty() && !line.starts_with("#")) out.push_back(line);
      continue;
    }
    reading = false;
    if (line.starts_with("install_requires")) {
      const std::string rest = text::strip(std::string_view(line).substr(16));
      if (rest.empty() || (rest[0] != '=' && rest[0] != ':')) continue;
      reading = true;
      const std::string first = text::strip(std::string_view(rest).substr(1));
      if (!first.empty()) out.push_back(first);
    }
  }
  return out;
}

std::optional<std::string> valid(std::optional<std::string> name) {
  if (name && is_distribution_name(*name)) return name;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> distribution_name(const fs::path& repo_path) {
  if (auto toml = read_packaging_file(repo_path / "pyproject.toml")) {
    if (auto name = valid(toml_table_name(*toml, {"project", "tool.poetry"}))) return name;
  }
  if (auto cfg = read_packaging_file(repo_path / "setup.cfg")) {
    if (auto name = valid(setup_cfg_name(*cfg))) return name;
  }
  if (auto py = read_packaging_file(repo_path / "setup.py")) {
    if (auto name = valid(setup_py_name(*py))) return name;
  }
  return std::nullopt;
}

std::vector<std::string> declared_dependencies(const fs::path& repo_path) {
  std::vector<std::string> requirements;
  if (auto toml = read_packaging_file(repo_path / "pyproject.toml")) {
    requirements = toml_string_array(*toml, "project", "dependencies");
    for (const std::string& line : section_lines(*toml, "tool.poetry.dependencies")) {
      if (auto name = requirement_name(line); name && *name != "python") requirements.push_back(*name);
    }
  }
  if (auto cfg = read_packaging_file(repo_path / "setup.cfg")) {
    for (std::string& r : setup_cfg_requirements(*cfg)) requirements.push_back(std::move(r));
  }
  std::vector<std::string> names;
  for (const std::string& r : requirements) {
    std::optional<std::string> name = requirement_name(r);
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
  }
  return names;
}

std::string own_package_name(const fs::path& repo_path, const std::string& slug) {
  return distribution_name(repo_path).value_or(slug);
}

namespace detail {

std::optional<std::string> read_packaging_file(const fs::path& path) {
  try {
    std::string bytes = fileio::read_regular_file(path, PACKAGING_FILE_LIMIT);
    if (bytes.size() > PACKAGING_FILE_LIMIT) return std::nullopt;
    return bytes;
  } catch (const OSError&) {
    return std::nullopt;  // missing, a link, not a regular file, unreadable
  }
}

std::vector<std::string> section_lines(std::string_view file, std::string_view section) {
  const std::string header = "[" + std::string(section) + "]";
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& raw : text::splitlines(file)) {
    const std::string line = text::strip(raw);
    if (line.starts_with("[")) {
      inside = line == header;
      continue;
    }
    if (inside && !line.empty() && !line.starts_with("#")) out.push_back(line);
  }
  return out;
}

}  // namespace detail

}  // namespace tavrin::conductor
