#include "tavrin/common/failure_text.h"

#include <algorithm>
#include <array>
#include <vector>

#include "tavrin/common/text.h"

// Everything here reads output of programs tavrin does not control, of any size: plain prefix and
// character tests, each pass over a line linear in its length, and no recursion per character (a
// backtracking pattern over a 60,000-character line overflows the stack).
namespace tavrin::failure_text {

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_start(char c) { return is_letter(c) || c == '_' || c == '$'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The white space a line ends with before its line end is looked at: ASCII's, as the C locale has it.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `prefix` is lower case.
bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(s[i]) != prefix[i]) return false;
  }
  return true;
}

// `suffix` is lower case.
bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && starts_with_icase(s.substr(s.size() - suffix.size()), suffix);
}

// The number of digits at the start of `s`.
size_t digit_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return n;
}

// The length of the time stamp Go's log package puts before a line ("2024/05/01 12:00:00 ", with an
// optional fraction of a second), or 0.
size_t go_stamp_length(std::string_view line) {
  static constexpr std::string_view SHAPE = "dddd/dd/dd dd:dd:dd";
  if (line.size() < SHAPE.size()) return 0;
  for (size_t i = 0; i < SHAPE.size(); ++i) {
    if (SHAPE[i] == 'd' ? !is_digit(line[i]) : line[i] != SHAPE[i]) return 0;
  }
  size_t end = SHAPE.size();
  if (end < line.size() && line[end] == '.') {
    const size_t fraction = digit_run(line.substr(end + 1));
    if (fraction == 0) return 0;
    end += 1 + fraction;
  }
  return end < line.size() && line[end] == ' ' ? end + 1 : 0;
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

// `line` as it is shown: at most `limit` characters, a longer one cut with an ellipsis. A byte that
// does not continue a UTF-8 sequence starts a character, and so does a fourth continuation byte in a
// row (output need not be UTF-8), so that a character is never longer than four bytes.
std::string cut_at(std::string_view line, size_t limit) {
  size_t characters = 0;
  size_t continuations = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const bool continues = (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80 && continuations < 3;
    continuations = continues ? continuations + 1 : 0;
    if (!continues && characters++ == limit) {
      return std::string(line.substr(0, i)) + std::string(ELLIPSIS);
    }
  }
  return std::string(line);
}

// Gradle's "* What went wrong:" section: its most deeply nested cause ("> " lines indent deeper
// as they go down the chain), else its first line.
std::optional<std::string_view> gradle_cause(const std::vector<std::string_view>& lines) {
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
  return deepest ? deepest : first;
}

// "error: ...", "fatal: ...", either with a bracketed code ("error[E0425]: ...").
bool opens_with_error_word(std::string_view statement) {
  for (std::string_view word : {"error", "fatal"}) {
    if (!starts_with_icase(statement, word)) continue;
    std::string_view rest = statement.substr(word.size());
    if (rest.starts_with('[')) {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos) return false;
      rest.remove_prefix(close + 1);
    }
    return rest.starts_with(": ");
  }
  return false;
}

// An exception's name alone or before ": ...": a dotted name ("java.io.FileNotFoundException",
// "ValueError") whose last part ends in "Exception" or "Error" after at least one character.
bool names_an_exception(std::string_view statement) {
  size_t end = 0;
  while (end < statement.size() && (is_name_char(statement[end]) || statement[end] == '.')) ++end;
  if (end < statement.size() && !statement.substr(end).starts_with(": ")) return false;
  const std::string_view name = statement.substr(0, end);
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !is_name_start(part.front())) return false;
    last = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::string_view suffix : {"exception", "error"}) {
    if (last.size() > suffix.size() && ends_with_icase(last, suffix)) return true;
  }
  return false;
}

// Whether a line states an error: "error: ..." and "fatal: ..." (any case, a bracketed code
// allowed), "[ERROR] ...", "FAILURE: ..." other than Gradle's bare summary, "Could not ...", or an
// exception's "SomeError: ..." / "java.io.SomeException: ..." / "Exception in thread ...".
bool states_an_error(std::string_view statement) {
  if (statement == "FAILURE: Build failed with an exception.") return false;
  if (statement.starts_with("[ERROR] -> ") || statement == "[ERROR]") return false;
  static constexpr std::array<std::string_view, 5> OPENINGS = {"[error] ", "[fatal] ", "failure: ", "could not ",
                                                               "exception in thread "};
  return opens_with_error_word(statement) ||
         std::any_of(OPENINGS.begin(), OPENINGS.end(),
                     [&](std::string_view opening) { return starts_with_icase(statement, opening); }) ||
         names_an_exception(statement);
}

std::optional<std::string_view> disk_full_line(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (says_disk_full(line)) return statement_of(line);
  }
  return std::nullopt;
}

// The first line that states an error; one that introduces a list gives way to the next one.
std::optional<std::string_view> first_stated_error(const std::vector<std::string_view>& lines) {
  std::optional<std::string_view> found;
  for (std::string_view line : lines) {
    const std::string_view statement = statement_of(line);
    if (statement.empty() || !states_an_error(statement)) continue;
    const bool introduces_a_list = !found && statement.ends_with(':');
    found = statement;
    if (!introduces_a_list) break;
  }
  return found;
}

std::optional<std::string_view> last_go_log_line(const std::vector<std::string_view>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (go_stamp_length(*it) != 0 && !statement_of(*it).empty()) return statement_of(*it);
  }
  return std::nullopt;
}

// "<step> failed (<argv>):" and only white space after it, on one line: a reason that names its
// step and nothing else.
bool is_bare_step(std::string_view reason) {
  while (!reason.empty() && is_ascii_space(reason.back())) reason.remove_suffix(1);
  if (reason.find_first_of("\n\r") != std::string_view::npos || !reason.ends_with("):")) return false;
  const size_t step_end = reason.find(" failed (");
  return step_end != std::string_view::npos && step_end + 9 <= reason.size() - 2;
}

}  // namespace

std::optional<std::string> error_line(std::string_view output) {
  const std::string plain = text::strip_terminal_escapes(output);
  const std::vector<std::string_view> lines = text::splitline_views(plain);
  std::optional<std::string_view> found = disk_full_line(lines);
  if (!found) found = gradle_cause(lines);
  if (!found) found = first_stated_error(lines);
  if (!found) found = last_go_log_line(lines);
  if (!found) return std::nullopt;
  return shown_line(*found);
}

std::string shown_reason(std::string_view reason, std::string_view output) {
  std::string shown(reason);
  if (is_bare_step(shown)) {
    if (std::optional<std::string> stated = error_line(output)) shown = text::rstrip(shown) + " " + *stated;
  }
  return cut_at(without_errno_markers(shown), SHOWN_REASON_CHARACTERS);
}

std::string shown_line(std::string_view line) { return cut_at(line, SHOWN_CHARACTERS); }

std::string without_errno_markers(std::string_view text) {
  static constexpr std::string_view OPENING = "[Errno ";
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find(OPENING); at != std::string_view::npos; at = text.find(OPENING, at + 1)) {
    const size_t digits = digit_run(text.substr(at + OPENING.size()));
    const size_t close = at + OPENING.size() + digits;
    if (at < copied || digits == 0 || text.substr(close, 2) != "] ") continue;
    out.append(text.substr(copied, at - copied));
    copied = close + 2;
  }
  out.append(text.substr(copied));
  return out;
}

bool says_disk_full(std::string_view text) {
  const auto holds = [&](std::string_view phrase) {
    return std::search(text.begin(), text.end(), phrase.begin(), phrase.end(),
                       [](char a, char b) { return lower_ascii(a) == b; }) != text.end();
  };
  return holds("no space left on device") || holds("database or disk is full") || holds("disk quota exceeded");
}

}  // namespace tavrin::failure_text
