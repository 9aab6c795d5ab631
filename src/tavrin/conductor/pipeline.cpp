// The pipeline's fixed tables, failure reasons and SCIP attempt records.
#include <filesystem>
#include <iostream>

#include "tavrin/common/failure_text.h"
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

// Read by suffix in detect_language and by language through indexer_by_language. Rows that share a
// language must carry the same command, because the second table keeps just one per language.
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

// Built on first use from the suffix table, so the two cannot drift apart. Its six rows fold into
// four languages, a later row overwriting an earlier one.
const std::map<std::string, Argv>& indexer_by_language() {
  static const std::map<std::string, Argv> table = [] {
    std::map<std::string, Argv> out;
    for (const auto& [suffix, row] : language_indexers()) out[row.first] = row.second;
    return out;
  }();
  return table;
}

// Takes the language name of the table, not the suffix's own: Kotlin files are listed under
// "java", so "kotlin" gives false.
bool has_indexer(std::string_view language) {
  return indexer_by_language().contains(std::string(language));
}

// First line that is not blank, returned with its indentation, or absent if all are blank: "\n
// \nerror: x" gives "error: x".
std::optional<std::string> one_line_reason(std::string_view text) {
  for (std::string& line : text::splitlines(text)) {
    if (!text::strip(line).empty()) return std::move(line);
  }
  return std::nullopt;
}

std::optional<std::string> last_output_line(std::string_view text) {
  std::vector<std::string> lines = text::splitlines(text);
  // Searched from the end, so trailing blank lines are passed over.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!text::strip(*it).empty()) return std::move(*it);
  }
  return std::nullopt;
}

// The project's own errors name themselves; other exceptions are reduced to a few fixed names,
// with "Exception" for the rest.
std::string error_type_name(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->type_name();
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "MemoryError";
  return "Exception";
}

// An exception with a blank message is reported by its type name, so the reason is not left empty.
std::string failure_reason(const std::exception& e) {
  if (auto line = one_line_reason(e.what())) return failure_text::shown_reason(*line, e.what());
  return error_type_name(e);
}

// The reason is the first non-blank line of the text, else a non-empty fallback, else the state
// itself. The full text is kept beside it in stderr_text.
ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason) {
  std::optional<std::string> reason = one_line_reason(text);
  if (reason) reason = failure_text::shown_reason(*reason, text);
  if (!reason) reason = (fallback_reason && !fallback_reason->empty()) ? *fallback_reason : state;
  return ScipAttempt{.state = state, .reason = reason, .stderr_text = text, .db_path = std::nullopt};
}

ScipAttempt attempt_from_exception(const std::exception& e, const std::string& state) {
  return attempt_from_text(e.what(), state, error_type_name(e));
}

}  // namespace tavrin::conductor
