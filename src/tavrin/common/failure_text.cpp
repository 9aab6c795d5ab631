#include "tavrin/common/failure_text.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

#include "tavrin/common/text.h"

namespace tavrin::failure_text {

namespace {

// The length of the time stamp Go's log package puts before a line ("2024/05/01 12:00:00 "), or 0.
size_t go_stamp_length(std::string_view line) {
  static const std::regex go_stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? )", std::regex::optimize);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, go_stamp)) return 0;
  return static_cast<size_t>(m.length(0));
}

// A line with its leading white space, Gradle's "> " cause markers and a Go log time stamp removed.
std::string_view statement_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  line.remove_prefix(i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  line.remove_prefix(go_stamp_length(line));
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

std::optional<std::string> disk_full_line(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (says_disk_full(line)) return std::string(statement_of(line));
  }
  return std::nullopt;
}

// The first line that states an error; one that introduces a list gives way to the next one.
std::optional<std::string> first_stated_error(const std::vector<std::string_view>& lines) {
  std::optional<std::string_view> found;
  for (std::string_view line : lines) {
    const std::string_view statement = statement_of(line);
    if (statement.empty() || !states_an_error(statement)) continue;
    if (!found) {
      found = statement;
      if (!statement.ends_with(':')) break;
    } else {
      found = statement;
      break;
    }
  }
  if (found) return std::string(*found);
  return std::nullopt;
}

std::optional<std::string> last_go_log_line(const std::vector<std::string_view>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (go_stamp_length(*it) != 0 && !statement_of(*it).empty()) return std::string(statement_of(*it));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> error_line(std::string_view output) {
  const std::string plain = text::strip_terminal_escapes(output);
  const std::vector<std::string_view> lines = text::splitline_views(plain);
  if (std::optional<std::string> full = disk_full_line(lines)) return full;
  if (std::optional<std::string> cause = gradle_cause(lines)) return cause;
  if (std::optional<std::string> stated = first_stated_error(lines)) return stated;
  return last_go_log_line(lines);
}

std::string shown_reason(std::string_view reason, std::string_view output) {
  static const std::regex bare_step(R"(^.* failed \(.*\):\s*$)");
  std::string shown(reason);
  if (std::regex_match(shown, bare_step)) {
    if (std::optional<std::string> stated = error_line(output)) shown = text::rstrip(shown) + " " + *stated;
  }
  return without_errno_markers(shown);
}

std::string without_errno_markers(std::string_view text) {
  static const std::regex errno_marker(R"(\[Errno \d+\] )");
  return std::regex_replace(std::string(text), errno_marker, "");
}

bool says_disk_full(std::string_view text) {
  const auto holds = [&](std::string_view phrase) {
    return std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
  };
  return holds("no space left on device") || holds("database or disk is full") || holds("disk quota exceeded");
}

}  // namespace tavrin::failure_text
