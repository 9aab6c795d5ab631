// Shaping of a natural-language question into a zoekt query: the whole table of questions that are
// reshaped into an OR-group of their tokens and of those sent unchanged.
#include "tavrin/semantic/query_shaping.h"

#include <gtest/gtest.h>

namespace tavrin::semantic {
namespace {

struct Case {
  std::string query;
  std::string expected;
};

TEST(ZoektLexicalQuery, ProseBecomesAnOrGroupAndEverythingElseIsSentUnchanged) {
  const Case cases[] = {
      // Nothing to shape.
      {"", ""},
      {"tokenizer", "tokenizer"},
      {"  tokenizer  ", "  tokenizer  "},
      // Prose: tokens in order, lower-cased, stop words, short words and repeats dropped.
      {"how does the parser handle errors", "(parser or handle or errors)"},
      {"Parse the PARSER parser", "(parse or parser)"},
      {"Parser parser PARSER", "Parser parser PARSER"},
      {"where is it", "where is it"},
      {"a b", "a b"},
      // zoekt fields at the start or after white space keep the query as it is.
      {"sym:Tokenizer usage", "sym:Tokenizer usage"},
      {"find uses of lang:go parser", "find uses of lang:go parser"},
      {"type: error handling", "type: error handling"},
      {"handling\u00a0archived:yes errors", "handling\u00a0archived:yes errors"},
      // Another letter case, or a glued prefix, is no field.
      {"Lang:go parser code", "(lang or parser or code)"},
      {"Repo:demo parser errors", "(repo or demo or parser or errors)"},
      {"xfile:main parser", "(xfile or main or parser)"},
      // Quotes and parentheses anywhere.
      {"find \"exact phrase\" here", "find \"exact phrase\" here"},
      {"call foo() twice", "call foo() twice"},
      // Token characters: inner dots kept, outer dots stripped, hyphens kept.
      {"utils.parse_args usage", "(utils.parse_args or usage)"},
      {"...config loader...", "(config or loader)"},
      {"--verbose flag handling", "(--verbose or flag or handling)"},
      // Tabs, line breaks and other Unicode white space separate words.
      {"parser\terrors", "(parser or errors)"},
      {"parser\nerrors", "(parser or errors)"},
      {"parser\u3000errors", "(parser or errors)"},
      // A field after white space other than a space.
      {"parser\tsym:Foo", "parser\tsym:Foo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zoekt_lexical_query(c.query), c.expected) << "query: " << c.query;
  }
}

}  // namespace
}  // namespace tavrin::semantic
