#include "tavrin/semantic/query_shaping.h"

#include <array>

#include "tavrin/common/text.h"
#include "tavrin/name_finder.h"

namespace tavrin::semantic {

namespace {

constexpr std::array<std::string_view, 17> ZOEKT_FIELDS = {
    "r",    "repo", "f",      "file",     "sym",  "lang",   "l",     "case", "content",
    "c",    "branch", "type", "archived", "fork", "public", "regex", "meta"};

// The code point that ends just before byte `pos` of valid-or-not UTF-8 `s` (pos > 0).
char32_t codepoint_before(std::string_view s, size_t pos) {
  size_t begin = pos - 1;
  // Back over at most three continuation bytes to the lead byte.
  while (begin > 0 && pos - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  const std::u32string cps = text::to_u32(s.substr(begin, pos - begin));
  return cps.empty() ? U'\0' : cps.back();
}

bool field_at(std::string_view query, size_t pos) {
  for (std::string_view field : ZOEKT_FIELDS) {
    if (query.compare(pos, field.size(), field) == 0 && pos + field.size() < query.size() &&
        query[pos + field.size()] == ':')
      return true;
  }
  return false;
}

// Words as Python's str.split() makes them; only whether there are two is asked.
bool has_two_words(std::string_view query) {
  int words = 0;
  bool in_word = false;
  for (char32_t c : text::to_u32(query)) {
    if (text::is_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      if (++words == 2) return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

bool has_zoekt_syntax(std::string_view query) {
  if (query.find_first_of("\"()") != std::string_view::npos) return true;
  for (size_t pos = 0; pos < query.size(); ++pos) {
    // Field names are ASCII letters, so a match can only start on an ASCII byte.
    if (pos > 0 && !text::is_space(codepoint_before(query, pos))) continue;
    if (field_at(query, pos)) return true;
  }
  return false;
}

}  // namespace detail

std::string zoekt_lexical_query(std::string_view query) {
  if (query.empty() || detail::has_zoekt_syntax(query) || !has_two_words(query)) return std::string(query);
  const std::vector<std::string> tokens = name_finder::extract_tokens(query);
  if (tokens.size() < 2) return std::string(query);
  return "(" + text::join(tokens, " or ") + ")";
}

}  // namespace tavrin::semantic
