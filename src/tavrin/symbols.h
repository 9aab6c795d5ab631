#pragma once
// SCIP symbol strings: the one parser of the descriptor grammar, and name resolution against a
// snapshot's global symbol table.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::symbols {

// Kind of a descriptor. The text form of each member is exactly its name in upper case.
enum class DescriptorKind {
  NAMESPACE,       // name/
  TYPE,            // name#
  TERM,            // name.
  METHOD,          // name(disambiguator).
  PARAMETER,       // (name)
  TYPE_PARAMETER,  // [name]
  META,            // name:
};

// Every member, in declaration order.
inline constexpr DescriptorKind ALL_DESCRIPTOR_KINDS[] = {
    DescriptorKind::NAMESPACE, DescriptorKind::TYPE,           DescriptorKind::TERM,
    DescriptorKind::METHOD,    DescriptorKind::PARAMETER,      DescriptorKind::TYPE_PARAMETER,
    DescriptorKind::META,
};

// "NAMESPACE", "TYPE", "TERM", "METHOD", "PARAMETER", "TYPE_PARAMETER", "META".
constexpr std::string_view to_string(DescriptorKind kind) noexcept {
  switch (kind) {
    case DescriptorKind::NAMESPACE: return "NAMESPACE";
    case DescriptorKind::TYPE: return "TYPE";
    case DescriptorKind::TERM: return "TERM";
    case DescriptorKind::METHOD: return "METHOD";
    case DescriptorKind::PARAMETER: return "PARAMETER";
    case DescriptorKind::TYPE_PARAMETER: return "TYPE_PARAMETER";
    case DescriptorKind::META: return "META";
  }
  return "";
}

// The member whose text is exactly `text`, or absent.
constexpr std::optional<DescriptorKind> try_descriptor_kind(std::string_view text) noexcept {
  for (DescriptorKind k : ALL_DESCRIPTOR_KINDS) {
    if (to_string(k) == text) return k;
  }
  return std::nullopt;
}

// The member whose text is exactly `text`; any other text is a ValueError
// ("'Method' is not a valid DescriptorKind").
DescriptorKind descriptor_kind_from_text(std::string_view text);

// A member compares equal to its text.
constexpr bool operator==(DescriptorKind kind, std::string_view text) noexcept {
  return to_string(kind) == text;
}

// Parsed form of one symbol string. Scheme, manager and version are dropped.
struct ParsedSymbol {
  std::string package;               // third field, unchanged ("." stays ".")
  std::string name;                  // last descriptor's name, unescaped
  DescriptorKind kind;               // last descriptor's kind
  std::vector<std::string> parents;  // names of the earlier descriptors, unescaped

  // package, parents..., name joined with "." (no escaping, nothing skipped).
  std::string dotted_path() const;

  bool operator==(const ParsedSymbol&) const = default;
};

// The parsed form of a symbol string, or absent for a local symbol or any malformed text.
// Never throws.
std::optional<ParsedSymbol> parse_symbol(std::string_view symbol);

namespace detail {
// Descriptors of a chain, in order; absent when malformed or empty.
std::optional<std::vector<std::pair<std::string, DescriptorKind>>> parse_descriptors(std::string_view tail);
// The name starting at pos and the position just after it; absent when no valid name starts there.
std::optional<std::pair<std::string, size_t>> read_name(std::string_view text, size_t pos);
}  // namespace detail

}  // namespace tavrin::symbols

template <>
struct std::hash<tavrin::symbols::ParsedSymbol> {
  size_t operator()(const tavrin::symbols::ParsedSymbol& s) const noexcept;
};
