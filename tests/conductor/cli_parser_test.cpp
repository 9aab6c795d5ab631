// The `tavrin` argument parser in-process: fields, defaults, tri-states, the mutually exclusive
// pair, usage errors and help. The program as a user runs it is tested in cli_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/conductor/cli.h"

namespace tavrin::conductor {
namespace {

using ::testing::HasSubstr;

// Builds a fresh parser for each call, so no option value can carry over from one command line to
// the next.
ParseResult parse(const std::vector<std::string>& argv) { return build_parser()->parse(argv); }

// For command lines that must be accepted. A refusal is recorded with the parser's error text, and
// empty Args are returned so that the caller's checks go on and do not read an empty optional.
Args parsed(const std::vector<std::string>& argv) {
  ParseResult r = parse(argv);
  EXPECT_TRUE(r.args.has_value()) << r.err;
  return r.args.value_or(Args{});
}

TEST(CliParser, IndexWithAPathHasEveryDefault) {
  const Args a = parsed({"index", "some/repo"});
  EXPECT_EQ(a.command, "index");
  EXPECT_TRUE(static_cast<bool>(a.func));
  EXPECT_EQ(a.path, "some/repo");
  // An empty optional means that the option was not given, which is a different answer from false;
  // callers can tell a choice from a default.
  EXPECT_EQ(a.scip, std::nullopt);
  EXPECT_EQ(a.semantic, std::nullopt);
  EXPECT_EQ(a.semantic_include, std::nullopt);
  EXPECT_EQ(a.language, std::nullopt);
  EXPECT_EQ(a.slug, std::nullopt);
  EXPECT_EQ(a.scheme, std::nullopt);
  EXPECT_TRUE(a.offer_semantic);
  // has() tells whether the sub-command has the field and not whether the user set it: slug is
  // empty above and still present here.
  for (const char* f : {"path", "slug", "scheme", "semantic_include", "language", "scip", "semantic",
                        "offer_semantic"}) {
    EXPECT_TRUE(a.has(f)) << f;
  }
  // These fields belong to watch and dashboard, so index must not report them even though the
  // struct has members for them.
  EXPECT_FALSE(a.has("debounce"));
  EXPECT_FALSE(a.has("port"));
}

TEST(CliParser, IndexOptionsAreStored) {
  const Args a = parsed({"index", "r", "--slug", "my-slug", "--scheme", "App", "--language", "python",
                         "--no-scip", "--no-semantic"});
  EXPECT_EQ(a.slug, "my-slug");
  EXPECT_EQ(a.scheme, "App");
  EXPECT_EQ(a.language, "python");
  // Compares with an engaged optional holding false, so this fails if the option was merely left
  // unset.
  EXPECT_EQ(a.scip, false);
  EXPECT_EQ(a.semantic, false);
  EXPECT_EQ(parsed({"index", "r", "--semantic"}).semantic, true);
  EXPECT_EQ(parsed({"index", "r", "--scip"}).scip, true);
}

TEST(CliParser, SemanticIncludeAppendsInCommandLineOrder) {
  const Args a = parsed({"index", "r", "--semantic-include", "gen/b", "--semantic-include=gen/a"});
  // Must stop the test when the list is absent, because the next line dereferences it. The values
  // are given as b before a to show that they are not sorted, and both the separate and the =
  // spelling are used.
  ASSERT_TRUE(a.semantic_include.has_value());
  EXPECT_EQ(*a.semantic_include, (std::vector<std::string>{"gen/b", "gen/a"}));
  // One value per occurrence: a second word is an unexpected argument.
  const ParseResult r = parse({"index", "r", "--semantic-include", "a", "b"});
  EXPECT_FALSE(r.args.has_value());
  EXPECT_EQ(r.exit_code, 2);
}

// Contradicting flags are allowed here and the last one decides, which lets a later word override
// an earlier one. The semantic pair, by contrast, is refused when both are given.
TEST(CliParser, ScipPairLastOneWins) {
  EXPECT_EQ(parsed({"reindex", "s", "--scip", "--no-scip"}).scip, false);
  EXPECT_EQ(parsed({"reindex", "s", "--no-scip", "--scip"}).scip, true);
  EXPECT_EQ(parsed({"index", "p", "--no-scip", "--scip", "--no-scip"}).scip, false);
  EXPECT_EQ(parsed({"watch", "p", "--scip", "--no-scip", "--scip"}).scip, true);
}

TEST(CliParser, SemanticPairIsMutuallyExclusive) {
  // Both orders are tried, since the refusal must not depend on which flag comes first.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"watch", "p", "--semantic", "--no-semantic"},
           {"watch", "p", "--no-semantic", "--semantic"},
           {"index", "p", "--semantic", "--no-semantic"},
           {"reindex", "s", "--no-semantic", "--semantic"}}) {
    const ParseResult r = parse(argv);
    EXPECT_FALSE(r.args.has_value());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr("error: "));
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
  }
}

TEST(CliParser, ReindexFields) {
  const Args a = parsed({"reindex", "api"});
  EXPECT_EQ(a.command, "reindex");
  // The positional word is stored in slug, the same field that index fills from its --slug option.
  EXPECT_EQ(a.slug, "api");
  EXPECT_EQ(a.scip, std::nullopt);
  EXPECT_EQ(a.semantic, std::nullopt);
  // The flag is true for index only among the commands checked: here the field is neither reported
  // nor set.
  EXPECT_FALSE(a.has("offer_semantic"));
  EXPECT_FALSE(a.offer_semantic);
  EXPECT_FALSE(a.has("path"));
}

TEST(CliParser, WatchDebounce) {
  const Args a = parsed({"watch", "p"});
  EXPECT_EQ(a.debounce, 5.0);
  EXPECT_TRUE(a.has("debounce"));
  // Exact comparison is fine because 0.5 has an exact binary form.
  EXPECT_EQ(parsed({"watch", "p", "--debounce", "0.5"}).debounce, 0.5);
  // A value that is not a number is a usage error and does not fall back to the default.
  EXPECT_EQ(parse({"watch", "p", "--debounce", "soon"}).exit_code, 2);
}

TEST(CliParser, ListStatusForget) {
  const Args l = parsed({"list"});
  EXPECT_EQ(l.command, "list");
  // A command without options reports no fields, so has() is false for each name asked of it.
  EXPECT_TRUE(l.fields.empty());
  EXPECT_EQ(parsed({"status", "x"}).slug, "x");
  EXPECT_EQ(parsed({"forget", "x"}).command, "forget");
}

TEST(CliParser, DashboardPortAndNoOpen) {
  const Args plain = parsed({"dashboard"});
  EXPECT_EQ(plain.command, "dashboard");
  // No port given stays distinct from port 0, which is accepted below as a real value.
  EXPECT_EQ(plain.port, std::nullopt);
  EXPECT_FALSE(plain.no_open);
  EXPECT_TRUE(plain.has("port") && plain.has("no_open"));
  const Args given = parsed({"dashboard", "--port", "0", "--no-open"});
  EXPECT_EQ(given.port, 0);
  EXPECT_TRUE(given.no_open);
  EXPECT_EQ(parse({"dashboard", "--port", "soon"}).exit_code, 2);
}

TEST(CliParser, UsageErrorsExitTwo) {
  // Covers a missing command, an unknown one, a missing positional, a value outside the allowed
  // set, an option of another command, an unknown option, a value given to a flag, and one
  // positional too many.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {},
           {"frobnicate"},
           {"status"},
           {"index"},
           {"index", "p", "--language", "rust"},
           {"list", "--scip"},
           {"index", "p", "--search-only-please"},
           {"index", "p", "--scip=false"},
           {"forget", "a", "b"}}) {
    const ParseResult r = parse(argv);
    EXPECT_FALSE(r.args.has_value()) << testing::PrintToString(argv);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(argv);
    // Errors go to the error text alone, so output piped from the program stays free of them.
    EXPECT_TRUE(r.out.empty());
    EXPECT_THAT(r.err, HasSubstr("error: "));
  }
}

// A word that names no sub-command is named back with the valid ones; no word at all keeps the
// parser's own message.
TEST(CliParser, AnUnknownCommandIsNamedWithTheValidOnes) {
  // The messages are compared whole, so the usage line, the program name and the order of the
  // choices are all fixed here. Command names are case-sensitive, so Index is unknown, and a
  // non-ASCII word is repeated unchanged.
  const std::string usage = "Usage: tavrin [OPTIONS] SUBCOMMAND\n";
  const std::string choices = " (choose from index, list, status, reindex, forget, dashboard, watch)\n";
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, usage + "tavrin: error: unknown command 'frobnicate'" + choices},
      {{"Index", "."}, usage + "tavrin: error: unknown command 'Index'" + choices},
      {{"st\xC3\xA4tus", "x"}, usage + "tavrin: error: unknown command 'st\xC3\xA4tus'" + choices},
      {{}, usage + "tavrin: error: A subcommand is required\n"},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse(c.argv);
    EXPECT_FALSE(r.args.has_value()) << testing::PrintToString(c.argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(CliParser, HelpGoesToStandardOutputWithExitZero) {
  const ParseResult top = parse({"--help"});
  EXPECT_FALSE(top.args.has_value());
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_TRUE(top.err.empty());
  // Sub-commands in their order, with their help texts.
  const std::vector<std::string> order = {"index", "list", "status", "reindex", "forget", "dashboard", "watch"};
  // Each search starts where the previous name was found, so the loop fails if the names are all
  // there but in another order.
  std::size_t pos = 0;
  for (const std::string& name : order) {
    // The spaces on both sides pick out the name as listed in the command column; without the two
    // in front, index would also be found inside reindex.
    const std::size_t at = top.out.find("  " + name + " ", pos);
    // Stops the test at once, since a failed search leaves no position from which to look for the
    // next name.
    ASSERT_NE(at, std::string::npos) << name << "\n" << top.out;
    pos = at;
  }
  EXPECT_THAT(top.out, HasSubstr("watch a repo and debounce-reindex on change"));

  const ParseResult sub = parse({"index", "-h"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_THAT(sub.out, HasSubstr("--scip,--no-scip"));
  EXPECT_THAT(sub.out, HasSubstr("path to the repo to index"));
  EXPECT_THAT(sub.out, HasSubstr("--semantic-include PATH"));
  EXPECT_THAT(sub.out, HasSubstr("{java,python,swift,typescript}"));
}

TEST(CliParser, RemovedOptions) {
  using detail::removed_option_error;
  // Works on the raw words before any parsing, so the option is recognised even without a
  // sub-command.
  EXPECT_EQ(removed_option_error({"--search-only"}),
            "error: --search-only was removed — use --no-scip (the syntax baseline is always indexed; "
            "SCIP is optional enrichment)");
  // An attached value is still matched, but the message names the option alone and leaves the
  // value out.
  EXPECT_EQ(removed_option_error({"index", "p", "--fallback-search-only=secret"}),
            "error: --fallback-search-only was removed — use --scip (SCIP failures degrade to exit-0 "
            "degraded automatically)");
  // With two removed options present, only the first on the command line is reported.
  EXPECT_EQ(removed_option_error({"index", "p", "--no-fallback-search-only", "--search-only"}),
            "error: --no-fallback-search-only was removed — use --scip (SCIP retries automatically on "
            "the next explicit run)");
  // The whole option name has to match; a longer name that merely starts the same is left to the
  // parser.
  EXPECT_EQ(removed_option_error({"index", "p", "--search-only-x"}), std::nullopt);
  // The words after a bare -- are looked at too, although that mark usually ends the options.
  EXPECT_NE(removed_option_error({"index", "--", "--search-only"}), std::nullopt);
  EXPECT_EQ(removed_option_error({"index", "p", "--SEARCH-ONLY"}), std::nullopt);
}

}  // namespace
}  // namespace tavrin::conductor
