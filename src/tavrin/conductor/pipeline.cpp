// The pipeline's fixed tables, failure reasons and SCIP attempt records.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>

#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"

namespace tavrin::conductor {

const std::string BASH_SHIM_REMEDY =
    "scip-java's generated javac wrapper requires bash >= 4.4, but this machine's default bash is older "
    "(macOS ships 3.2). Install a newer bash (`brew install bash`), re-run setup.sh to create the shim, "
    "then reindex.";

void stderr_console(const std::string& line) {
  std::cerr << line << '\n';
  std::cerr.flush();
}

const std::vector<std::pair<std::string, std::pair<std::string, Argv>>>& language_indexers() {
  static const std::vector<std::pair<std::string, std::pair<std::string, Argv>>> table = {
      {".ts", {"typescript", {"scip-typescript", "index"}}},
      {".tsx", {"typescript", {"scip-typescript", "index"}}},
      {".py", {"python", {"scip-python", "index"}}},
      {".java", {"java", {"scip-java", "index"}}},
      {".kt", {"java", {"scip-java", "index"}}},
      {".swift", {"swift", {"scip-swift"}}},
  };
  return table;
}

const std::map<std::string, Argv>& indexer_by_language() {
  static const std::map<std::string, Argv> table = [] {
    std::map<std::string, Argv> out;
    for (const auto& [suffix, row] : language_indexers()) out[row.first] = row.second;
    return out;
  }();
  return table;
}

bool has_indexer(std::string_view language) {
  return indexer_by_language().contains(std::string(language));
}

std::optional<std::string> one_line_reason(std::string_view text) {
  for (std::string& line : text::splitlines(text)) {
    if (!text::strip(line).empty()) return std::move(line);
  }
  return std::nullopt;
}

std::optional<std::string> last_output_line(std::string_view text) {
  std::vector<std::string> lines = text::splitlines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!text::strip(*it).empty()) return std::move(*it);
  }
  return std::nullopt;
}

namespace {

// A line with its leading white space and Gradle's "> " cause markers removed.
std::string_view statement_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  line.remove_prefix(i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Gradle's "* What went wrong:" section: its most deeply nested cause ("> " lines indent deeper
// as they go down the chain), else its first line.
std::optional<std::string> gradle_cause(const std::vector<std::string_view>& lines) {
  const auto start = std::find_if(lines.begin(), lines.end(),
                                  [](std::string_view l) { return statement_of(l) == "* What went wrong:"; });
  if (start == lines.end()) return std::nullopt;
  std::optional<std::string_view> first;
  std::optional<std::string_view> deepest;
  size_t deepest_indent = 0;
  for (auto it = start + 1; it != lines.end() && !it->starts_with("* "); ++it) {
    const std::string_view statement = statement_of(*it);
    if (statement.empty()) continue;
    if (!first) first = statement;
    const size_t marker = it->find_first_not_of(" \t");
    if (marker != std::string_view::npos && (*it)[marker] == '>' && (!deepest || marker > deepest_indent)) {
      deepest = statement;
      deepest_indent = marker;
    }
  }
  if (deepest) return std::string(*deepest);
  if (first) return std::string(*first);
  return std::nullopt;
}

// Whether a line states an error: "error: ..." and "fatal: ..." (any case, a bracketed code
// allowed), "[ERROR] ...", "FAILURE: ..." other than Gradle's bare summary, "Could not ...", or an
// exception's "SomeError: ..." / "java.io.SomeException: ..." / "Exception in thread ...".
bool states_an_error(std::string_view statement) {
  static const std::regex pattern(
      R"(^((error|fatal)(\[[^\]]*\])?: .*)"
      R"(|\[(error|fatal)\] .*)"
      R"(|FAILURE: .*)"
      R"(|Could not .*)"
      R"(|Exception in thread .*)"
      R"(|([A-Za-z_$][\w$]*\.)*[A-Za-z_$][\w$]*(Exception|Error)(: .*)?)$)",
      std::regex::icase | std::regex::optimize);
  if (statement == "FAILURE: Build failed with an exception.") return false;
  if (statement.starts_with("[ERROR] -> ") || statement == "[ERROR]") return false;
  return std::regex_match(statement.begin(), statement.end(), pattern);
}

}  // namespace

std::optional<std::string> error_line(std::string_view output) {
  const std::string plain = text::strip_terminal_escapes(output);
  const std::vector<std::string_view> lines = text::splitline_views(plain);
  if (std::optional<std::string> cause = gradle_cause(lines)) return cause;
  for (std::string_view line : lines) {
    const std::string_view statement = statement_of(line);
    if (!statement.empty() && states_an_error(statement)) return std::string(statement);
  }
  return std::nullopt;
}

std::string error_type_name(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->type_name();
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "MemoryError";
  return "Exception";
}

std::string failure_reason(const std::exception& e) {
  if (auto line = one_line_reason(e.what())) return *line;
  return error_type_name(e);
}

ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason) {
  std::optional<std::string> reason = one_line_reason(text);
  if (!reason) reason = (fallback_reason && !fallback_reason->empty()) ? *fallback_reason : state;
  return ScipAttempt{.state = state, .reason = reason, .stderr_text = text, .db_path = std::nullopt};
}

ScipAttempt attempt_from_exception(const std::exception& e, const std::string& state) {
  return attempt_from_text(e.what(), state, error_type_name(e));
}

}  // namespace tavrin::conductor
