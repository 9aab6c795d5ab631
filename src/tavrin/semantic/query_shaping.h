#pragma once
// Shaping of a natural-language question for zoekt. zoekt joins bare words with an implicit AND, so
// a question of several words would match almost nothing; a question that looks like prose becomes
// an OR-group of its identifier-like tokens instead, and zoekt's scoring by matched atoms still puts
// the lines that match more tokens first. Anything that looks like zoekt syntax (a field such as
// `sym:` or `lang:`, a quoted phrase, grouping) or like a single identifier is sent as it is.
#include <string>
#include <string_view>

namespace tavrin::semantic {

// The zoekt query for `query`, without any repository scope (the caller adds it):
//   "how does the parser handle errors"  ->  "(parser or handle or errors)"
//   "sym:Tokenizer usage", "tokenizer", "where is it"  ->  unchanged
// A query is reshaped when it has no zoekt syntax, at least two white-space separated words and at
// least two tokens (name_finder::extract_tokens); every other query comes back byte for byte.
std::string zoekt_lexical_query(std::string_view query);

namespace detail {
// A field name of zoekt (r repo f file sym lang l case content c branch type archived fork public
// regex meta, lower case) directly followed by ':' at the start or after white space, or any '"',
// '(' or ')'.
bool has_zoekt_syntax(std::string_view query);
}  // namespace detail

}  // namespace tavrin::semantic
