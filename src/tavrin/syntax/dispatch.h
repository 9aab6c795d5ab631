#pragma once
// The dispatch table: one rule function per internal language name. Each rule lives in its own
// rules_<language>.cpp.
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

std::optional<RuleOutcome> rule_python(Node node, std::string_view source);
std::optional<RuleOutcome> rule_javascript(Node node, std::string_view source);
std::optional<RuleOutcome> rule_typescript(Node node, std::string_view source);  // typescript and tsx
std::optional<RuleOutcome> rule_java(Node node, std::string_view source);
std::optional<RuleOutcome> rule_kotlin(Node node, std::string_view source);
std::optional<RuleOutcome> rule_swift(Node node, std::string_view source);
std::optional<RuleOutcome> rule_go(Node node, std::string_view source);
std::optional<RuleOutcome> rule_ruby(Node node, std::string_view source);
std::optional<RuleOutcome> rule_rust(Node node, std::string_view source);
std::optional<RuleOutcome> rule_c(Node node, std::string_view source);
std::optional<RuleOutcome> rule_cpp(Node node, std::string_view source);
std::optional<RuleOutcome> rule_csharp(Node node, std::string_view source);
std::optional<RuleOutcome> rule_php(Node node, std::string_view source);
std::optional<RuleOutcome> rule_scala(Node node, std::string_view source);
std::optional<RuleOutcome> rule_bash(Node node, std::string_view source);
std::optional<RuleOutcome> rule_sql(Node node, std::string_view source);

struct DispatchEntry {
  std::string_view language;
  Rule rule;
};

// Seventeen entries, same keys in the same order as FACTORIES.
extern const DispatchEntry DISPATCH[17];

// The rule of a language, or nullptr when it has none.
Rule dispatch_rule(std::string_view language);

// The declarations at and below `root`, in emission order, using the language's rule.
std::vector<SyntaxSymbol> walk_declarations(std::string_view language, Node root, std::string_view source,
                                            std::string_view file_path, std::string_view file_hash);
// The same walk with `rule` in place of the language's entry (the language still selects the
// wrappers to unwrap).
std::vector<SyntaxSymbol> walk_declarations_with(Rule rule, std::string_view language, Node root,
                                                 std::string_view source, std::string_view file_path,
                                                 std::string_view file_hash);

// The span of a node: its bytes and its start and end points.
Span node_span(Node node);

}  // namespace tavrin::syntax::detail
