// The shape of the source text around a SCIP reference: where SCIP positions fall in the bytes,
// and whether the text there shows a call. It reads repository sources, so every look is bounded
// (a line is walked once however many positions it holds), and it needs nothing of the snapshot.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/snapshot_builder/detail.h"

namespace tavrin::snapshot_builder {

namespace detail {

namespace {

// How far a look at the text around a name reaches: type arguments and qualifier chains longer
// than this are no shape worth reading, and the cost per reference stays bounded.
constexpr size_t TYPE_ARGUMENTS_MAX = 256;
constexpr int QUALIFIERS_MAX = 16;

bool is_identifier_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_blanks(std::string_view text, size_t p) {
  while (p < text.size() && is_blank(text[p])) ++p;
  return p;
}

size_t skip_blanks_back(std::string_view text, size_t p) {
  while (p > 0 && is_blank(text[p - 1])) --p;
  return p;
}

// Just past the `>` that closes the type arguments opening at `p`, or npos where the text there
// reads as a comparison or runs on too long.
size_t skip_type_arguments(std::string_view text, size_t p) {
  int depth = 0;
  const size_t limit = std::min(text.size(), p + TYPE_ARGUMENTS_MAX);
  for (size_t i = p; i < limit; ++i) {
    const char c = text[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (i > p && text[i - 1] == '=') continue;  // `=>` of a function type
      if (--depth == 0) return i + 1;
    } else if (c == ';' || c == '{' || c == '}') {
      return std::string_view::npos;
    } else if ((c == '&' || c == '|') && i + 1 < limit && text[i + 1] == c) {
      return std::string_view::npos;
    } else if (c == '=' && i + 1 < limit && text[i + 1] != '>') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool call_shaped(std::string_view text, size_t start, size_t end, CallDialect dialect) {
  if (start > end || end > text.size()) return false;
  // Before the name: a qualifier chain (`a.b.name`), then what leads it.
  size_t q = start;
  for (int i = 0; i < QUALIFIERS_MAX; ++i) {
    const size_t before = skip_blanks_back(text, q);
    if (before == 0 || text[before - 1] != '.') break;
    size_t p = skip_blanks_back(text, before - 1);
    while (p > 0 && is_identifier_byte(text[p - 1])) --p;
    q = p;
  }
  q = skip_blanks_back(text, q);
  // A decorator or annotation applies a name; it does not call it from where it stands.
  if (q > 0 && text[q - 1] == '@') return false;
  // After the name: `(`, past the type arguments and optional-call marks of the braces languages.
  size_t p = skip_blanks(text, end);
  if (dialect == CallDialect::BRACES) {
    if (p < text.size() && text[p] == '!' && (p + 1 >= text.size() || text[p + 1] != '=')) p = skip_blanks(text, p + 1);
    if (p < text.size() && text[p] == '<') {
      const size_t past = skip_type_arguments(text, p);
      if (past != std::string_view::npos) p = skip_blanks(text, past);
    }
    if (text.substr(p).starts_with("?.")) p = skip_blanks(text, p + 2);
  }
  if (p < text.size() && text[p] == '(') return true;
  if (dialect != CallDialect::BRACES) return false;
  // `new Name`, `new a.b.Name`: a construction, unless the name is a qualifier of the one built.
  if (p < text.size() && text[p] == '.') return false;
  return q >= 3 && text.substr(q - 3, 3) == "new" && (q == 3 || !is_identifier_byte(text[q - 4]));
}

CallDialect call_dialect(std::string_view path) {
  return path.ends_with(".py") || path.ends_with(".pyi") ? CallDialect::PYTHON : CallDialect::BRACES;
}

SourceLines::SourceLines(std::string text, PositionUnit unit) : text_(std::move(text)), unit_(unit) {
  starts_.push_back(0);
  ascii_.push_back(true);
  for (size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      starts_.push_back(i + 1);
      ascii_.push_back(true);
    } else if (static_cast<unsigned char>(text_[i]) >= 0x80) {
      ascii_.back() = false;
    }
  }
}

std::optional<size_t> SourceLines::byte_offset(int64_t line, int64_t character) const {
  if (line < 0 || character < 0 || static_cast<size_t>(line) >= starts_.size()) return std::nullopt;
  const size_t begin = starts_[static_cast<size_t>(line)];
  const size_t stop = static_cast<size_t>(line) + 1 < starts_.size() ? starts_[static_cast<size_t>(line) + 1]
                                                                      : text_.size();
  if (unit_ == PositionUnit::BYTES || ascii_[static_cast<size_t>(line)]) {
    return begin + static_cast<size_t>(character) <= stop ? std::optional(begin + static_cast<size_t>(character))
                                                          : std::nullopt;
  }
  // UTF-16 code units (the indexers' default) or code points: the line's characters, walked once.
  auto [found, made] = unit_starts_.try_emplace(static_cast<size_t>(line));
  std::vector<size_t>& starts = found->second;
  if (made) {
    for (size_t p = begin; p < stop;) {
      starts.push_back(p);
      const auto lead = static_cast<unsigned char>(text_[p]);
      const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length == 4 && unit_ == PositionUnit::UTF16) starts.push_back(NOT_A_START);
      p = std::min(stop, p + length);
    }
    starts.push_back(stop);
  }
  if (static_cast<size_t>(character) >= starts.size()) return std::nullopt;
  const size_t at = starts[static_cast<size_t>(character)];
  return at == NOT_A_START ? std::nullopt : std::optional(at);
}

PositionUnit position_unit(const std::optional<std::string>& position_encoding) {
  if (!position_encoding) return PositionUnit::UTF16;
  if (position_encoding->find("UTF8") != std::string::npos) return PositionUnit::BYTES;
  if (position_encoding->find("UTF32") != std::string::npos) return PositionUnit::CODE_POINTS;
  return PositionUnit::UTF16;
}

}  // namespace detail

}  // namespace tavrin::snapshot_builder
