#pragma once
// The contract between the declaration walk and the per-language rules, and the small toolkit the
// rules are written with.
//
// A rule is a pure function of one node (after unwrapping) and the file's bytes. It answers:
//   - std::nullopt: the node declares nothing; its children are walked in the same context;
//   - an outcome without candidates: the node declares nothing itself; its children are walked with
//     `qualifier_extension` appended to the qualification (often empty);
//   - an outcome with a candidate: the first candidate is emitted; `is_header` decides whether the
//     node opens a scope for its children or, as a header, qualifies its later siblings instead.
//
// Inside this namespace write `tavrin::text::...` for the shared text helpers: `text` here is the
// node-text function below.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/syntax/syntax.h"

namespace tavrin::syntax::detail {

// Kind aliases: every callable is METHOD; no rule uses any other kind than these four.
inline constexpr DescriptorKind TYPE = DescriptorKind::TYPE;
inline constexpr DescriptorKind METHOD = DescriptorKind::METHOD;
inline constexpr DescriptorKind NAMESPACE = DescriptorKind::NAMESPACE;
inline constexpr DescriptorKind TERM = DescriptorKind::TERM;

// A declaration's name where no single node spells it (a C++ conversion operator, whose node also
// holds its parameters): the name's text and the span that selects it.
struct SpelledName {
  std::string text;
  Span selection;
  bool operator==(const SpelledName&) const = default;
};

// One declaration found by a rule.
struct Candidate {
  Node identifier;                // supplies the name (its text) and the selection span, unless `spelled` is set
  DescriptorKind kind;
  std::string qualifier_prefix;   // extra qualification for this declaration only, with its own separator
  std::optional<SpelledName> spelled;  // replaces the identifier's text and span
  bool operator==(const Candidate&) const = default;
};

// What a recognised node contributes.
struct RuleOutcome {
  std::vector<Candidate> candidates;  // zero or one entry; only the first is ever used
  bool is_header = false;             // a package/namespace statement without a body
  std::string qualifier_extension;    // read only when `candidates` is empty; carries its own separator
  bool operator==(const RuleOutcome&) const = default;
};

using Rule = std::optional<RuleOutcome> (*)(Node node, std::string_view source);

using TypeList = std::span<const std::string_view>;

// The node types a C++ template_declaration may wrap.
inline constexpr std::string_view CPP_TEMPLATE_INNER[] = {
    "class_specifier", "function_definition", "declaration",   "alias_declaration",
    "struct_specifier", "union_specifier",    "enum_specifier",
};

// False for an absent node, an ERROR node or a missing node; true otherwise.
bool is_valid_identifier(Node node);

// The candidate of the three values, or none when `identifier` is not a valid identifier.
std::optional<Candidate> candidate(Node identifier, DescriptorKind kind, std::string qualifier_prefix = {});

// The common rule shape: the declaration is named by the node's field `field_name`.
std::optional<RuleOutcome> simple(Node node, std::string_view field_name, DescriptorKind kind);

// The first direct child (named or anonymous) whose type is in `types`, or the absent node.
Node child_of_type(Node node, TypeList types);
Node child_of_type(Node node, std::initializer_list<std::string_view> types);

// Every direct child (named or anonymous) in field `field_name`, in order.
std::vector<Node> field_children(Node node, std::string_view field_name);

// The node's bytes decoded as strict UTF-8 (slice_text of its byte range).
std::string text(std::string_view source, Node node);

// Whether `type` is one of `types`.
bool type_in(std::string_view type, TypeList types);
bool type_in(std::string_view type, std::initializer_list<std::string_view> types);

// Outcome builders.
// A plain declaration of the candidate; none when the candidate is none.
std::optional<RuleOutcome> declaration(std::optional<Candidate> c);
// A header declaration of the candidate; none when the candidate is none.
std::optional<RuleOutcome> header(std::optional<Candidate> c);
// No declaration; the children are qualified with `qualifier_extension` appended.
RuleOutcome context(std::string qualifier_extension);

}  // namespace tavrin::syntax::detail
