#pragma once
// SCIP symbol strings: the one parser of the descriptor grammar, and name resolution against a
// snapshot's global symbol table.
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/json.h"
#include "tavrin/models.h"

namespace tavrin::sqlite {
class Connection;
}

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

// The package field of a symbol whose package has no name.
inline constexpr std::string_view UNNAMED_PACKAGE = ".";

// Parsed form of one symbol string. Scheme, manager and version are dropped.
struct ParsedSymbol {
  std::string package;               // third field, unchanged ("." stays ".")
  std::string name;                  // last descriptor's name, unescaped
  DescriptorKind kind;               // last descriptor's kind
  std::vector<std::string> parents;  // names of the earlier descriptors, unescaped

  // package, parents..., name joined with "." (no escaping, no empty part skipped); a package
  // that is UNNAMED_PACKAGE is left out, so a path never starts with "..".
  std::string dotted_path() const;

  bool operator==(const ParsedSymbol&) const = default;
};

// The parsed form of a symbol string, or absent for a local symbol or any malformed text.
// Never throws.
std::optional<ParsedSymbol> parse_symbol(std::string_view symbol);

// The last descriptor of a symbol string: parse_symbol's `name` and `kind` alone, absent exactly
// when parse_symbol is (the whole chain is still checked). For callers that need only the leaf
// of many symbols.
struct SymbolLeaf {
  std::string name;
  DescriptorKind kind;
  bool operator==(const SymbolLeaf&) const = default;
};
std::optional<SymbolLeaf> parse_symbol_leaf(std::string_view symbol);

// ---------------------------------------------------------------------------------------------
// Name resolution

// How many candidates an ambiguity error carries.
inline constexpr size_t CANDIDATE_LIMIT = 10;

// One result of name resolution.
struct Candidate {
  std::string symbol;       // SCIP symbol string, or syntax identifier for syntax declarations
  std::string dotted_path;  // the path the dotted-suffix rule tests
  DescriptorKind kind;
  std::string source = "scip";  // "scip" or "tree-sitter"
  std::optional<models::Location> location = std::nullopt;

  bool operator==(const Candidate&) const = default;
  // {"symbol", "dotted_path", "kind" (text), "source", "location" (object or null)}.
  json::Json to_json() const;
};

// Leaf name -> candidates, keys in order of first insertion, each sequence in insertion order.
// The maps handed out by name_map() are shared and immutable.
class NameMap {
 public:
  using Bucket = std::vector<Candidate>;
  using Entry = std::pair<std::string, Bucket>;

  // Appends a candidate under `leaf`, creating the key at the end on its first use.
  void add(std::string_view leaf, Candidate candidate);
  // The candidates under `leaf`, or nullptr when the key is missing.
  const Bucket* find(std::string_view leaf) const;
  // Entries in key order.
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // Where a candidate sits: its entry's index and its index in that entry's bucket.
  struct Position {
    size_t entry;
    size_t index;
    auto operator<=>(const Position&) const = default;
  };
  // The candidates whose dotted path does not end in their key as its last '.'-separated segment
  // (the name holds a '.', or the path is not the name's), filed by that last segment, each list
  // in the order the candidates were added (not necessarily map order).
  const std::vector<Position>* find_off_key(std::string_view last_segment) const;
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  bool operator==(const NameMap& other) const { return entries_ == other.entries_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
  std::unordered_map<std::string, std::vector<Position>, KeyHash, std::equal_to<>> off_key_;
};

using NameMapPtr = std::shared_ptr<const NameMap>;

// No symbol of the index matches the query.
class SymbolNotFoundError : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "SymbolNotFoundError"; }
};

// What to retry an ambiguous `query` with, given its matches in the order they are reported: the
// first match's dotted path when that path resolves to that match alone, else (overloads sharing
// one path, a path that is the query itself, or one that another match ends with) the first
// match's symbol. The query itself when there are no matches.
std::string qualifier_hint(const std::vector<Candidate>& matches, std::string_view query);

// Several symbols match; the caller must qualify further. Message: "'greet' is ambiguous (12 matches)".
class AmbiguousSymbolError : public Error {
 public:
  // `hint` is what to retry with (qualifier_hint over every match); without one it is computed from
  // the candidates carried.
  AmbiguousSymbolError(std::string query, std::vector<Candidate> candidates, int64_t total,
                       std::optional<std::string> hint = std::nullopt);
  const char* type_name() const noexcept override { return "AmbiguousSymbolError"; }
  const std::string& query() const noexcept { return query_; }
  const std::vector<Candidate>& candidates() const noexcept { return candidates_; }
  int64_t total() const noexcept { return total_; }
  const std::string& hint() const noexcept { return hint_; }

 private:
  std::string query_;
  std::vector<Candidate> candidates_;
  int64_t total_;
  std::string hint_;
};

struct MatchOptions {
  bool case_sensitive = true;
};

// The one SCIP symbol string of the database's global_symbols table that `query` names: the
// query itself when it is a stored symbol, else the single dotted-suffix match. Throws
// SymbolNotFoundError or AmbiguousSymbolError; database errors pass through.
std::string resolve(sqlite::Connection& conn, std::string_view query);

// The leaf-name map of the database of `conn`, from the process-wide cache where possible (64
// database files, least recently used evicted; in-memory databases are never cached). The
// returned map is the cached one, shared and read-only.
NameMapPtr name_map(sqlite::Connection& conn);

// Candidates whose dotted path equals `query` or ends with "." + query, probing the bucket of the
// query's leaf first and, only when that finds nothing, every other candidate in map order. With
// case_sensitive false the dotted paths are lower-cased (the query never is).
std::vector<Candidate> dotted_suffix_matches(const NameMap& map, std::string_view query, MatchOptions options = {});

namespace detail {
// Whether `dotted_path` equals `query` or ends with "." + query: the dotted-suffix rule.
bool path_hits(std::string_view dotted_path, std::string_view query);
// File of the main database; empty for in-memory and temporary databases.
std::string db_path(sqlite::Connection& conn);
NameMapPtr build_name_map(sqlite::Connection& conn);
NameMapPtr name_map(sqlite::Connection& conn);
std::vector<Candidate> matches(const NameMap& map, std::string_view query, MatchOptions options = {});
std::string not_found_message(sqlite::Connection& conn, std::string_view query);
// Whether a kind can be the target of resolution by name (all but PARAMETER and TYPE_PARAMETER).
constexpr bool is_resolvable_kind(DescriptorKind k) noexcept {
  return k != DescriptorKind::PARAMETER && k != DescriptorKind::TYPE_PARAMETER;
}
inline constexpr size_t NAME_MAP_CACHE_MAX_SIZE = 64;
// Cached database paths, least recently used first (for inspection in tests).
std::vector<std::string> name_map_cache_paths();
// Empties the cache (tests only: keeps test cases independent of each other).
void clear_name_map_cache();
}  // namespace detail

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

template <>
struct std::hash<tavrin::symbols::Candidate> {
  size_t operator()(const tavrin::symbols::Candidate& c) const noexcept;
};
