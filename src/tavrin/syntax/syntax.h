#pragma once
// Syntax extraction: the offline tree-sitter grammar provider (seventeen languages, the suffix
// table, lazily built parsers, grammar identities) and the declaration extractor that walks a
// parsed tree and emits TYPE, METHOD, NAMESPACE and TERM declarations with stable identifiers.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "tavrin/common/errors.h"
#include "tavrin/symbols.h"

namespace tavrin::syntax {

using symbols::DescriptorKind;

// ---------------------------------------------------------------------------------------------
// Grammar table, suffix table, version

// Version of the declaration extractor; part of every grammar identity. Raise it whenever the rules
// change what a file yields, so that declarations stored by an older extractor are not reused.
inline constexpr int SYNTAX_EXTRACTOR_VERSION = 3;

struct GrammarSelection {
  std::string_view distribution;  // installed and versioned package name
  std::string_view module;        // loadable grammar module
  std::string_view factory;       // function in the module returning the language handle
  bool operator==(const GrammarSelection&) const = default;
};

struct FactoryEntry {
  std::string_view language;
  GrammarSelection selection;
};

// The seventeen internal language names with their grammars, in table order.
inline constexpr std::array<FactoryEntry, 17> FACTORIES = {{
    {"python", {"tree-sitter-python", "tree_sitter_python", "language"}},
    {"javascript", {"tree-sitter-javascript", "tree_sitter_javascript", "language"}},
    {"typescript", {"tree-sitter-typescript", "tree_sitter_typescript", "language_typescript"}},
    {"tsx", {"tree-sitter-typescript", "tree_sitter_typescript", "language_tsx"}},
    {"java", {"tree-sitter-java", "tree_sitter_java", "language"}},
    {"kotlin", {"tree-sitter-kotlin", "tree_sitter_kotlin", "language"}},
    {"swift", {"tree-sitter-swift", "tree_sitter_swift", "language"}},
    {"go", {"tree-sitter-go", "tree_sitter_go", "language"}},
    {"ruby", {"tree-sitter-ruby", "tree_sitter_ruby", "language"}},
    {"rust", {"tree-sitter-rust", "tree_sitter_rust", "language"}},
    {"c", {"tree-sitter-c", "tree_sitter_c", "language"}},
    {"cpp", {"tree-sitter-cpp", "tree_sitter_cpp", "language"}},
    {"csharp", {"tree-sitter-c-sharp", "tree_sitter_c_sharp", "language"}},
    {"php", {"tree-sitter-php", "tree_sitter_php", "language_php"}},
    {"scala", {"tree-sitter-scala", "tree_sitter_scala", "language"}},
    {"bash", {"tree-sitter-bash", "tree_sitter_bash", "language"}},
    {"sql", {"tree-sitter-sql", "tree_sitter_sql", "language"}},
}};

// File suffix (last dot included, exact case) to internal language name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 31> LANGUAGE_EXTENSIONS = {{
    {".py", "python"},     {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"},
    {".cjs", "javascript"}, {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"},
    {".tsx", "tsx"},       {".java", "java"},     {".kt", "kotlin"},      {".kts", "kotlin"},
    {".swift", "swift"},   {".go", "go"},         {".rb", "ruby"},        {".rs", "rust"},
    {".c", "c"},           {".h", "c"},           {".cpp", "cpp"},        {".cc", "cpp"},
    {".cxx", "cpp"},       {".hpp", "cpp"},       {".hh", "cpp"},         {".hxx", "cpp"},
    {".cs", "csharp"},     {".php", "php"},       {".scala", "scala"},    {".sc", "scala"},
    {".sh", "bash"},       {".bash", "bash"},     {".sql", "sql"},
}};

// The internal language name for the path's last suffix, or absent.
std::optional<std::string> language_for_path(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Errors

// A required grammar runtime or grammar distribution is missing, incompatible or fails to load.
TAVRIN_ERROR_KIND(SyntaxDependencyError, RuntimeError);

// A distribution is not installed (the message is the distribution's name).
TAVRIN_ERROR_KIND(PackageNotFoundError, LookupError);

// A failure while loading a grammar: the module cannot be loaded, the factory gives something that
// is not a language handle, or the runtime refuses the language (an unsupported ABI version).
class GrammarLoadFailure : public Error {
 public:
  enum class Kind { load, type, value };
  GrammarLoadFailure(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override;

 private:
  Kind kind_;
};

// ---------------------------------------------------------------------------------------------
// Grammar registry: where versions, the runtime and grammar modules come from. Production uses the
// static registration compiled into the program; tests inject their own.

using LanguageFunction = const TSLanguage* (*)();

class GrammarRegistry {
 public:
  virtual ~GrammarRegistry() = default;
  // Version text of an installed distribution; PackageNotFoundError when it is not installed.
  virtual std::string installed_version(std::string_view distribution) const = 0;
  // Makes the runtime's language and parser facilities available; GrammarLoadFailure (load) when
  // the runtime cannot be loaded.
  virtual void load_runtime() const = 0;
  // Loads grammar module `module` (GrammarLoadFailure (load) when it cannot be loaded) and returns
  // its factory named `factory`; a module without it raises LookupError.
  virtual LanguageFunction find_factory(std::string_view module, std::string_view factory) const = 0;
};

// The grammars compiled into this program, with their pinned version texts.
std::shared_ptr<const GrammarRegistry> static_registry();

// ---------------------------------------------------------------------------------------------
// Trees and nodes

struct Point {
  uint32_t row = 0;
  uint32_t column = 0;  // bytes from the start of the row
  bool operator==(const Point&) const = default;
};

// A node of a parsed tree (a value; valid while its tree lives). A default-constructed node is the
// absent node: `!node` is true and no other operation may be called on it.
class Node {
 public:
  Node() : node_{} {}
  explicit Node(TSNode node) : node_(node) {}

  // ts_node_is_null, inlined (rules test presence on almost every node).
  explicit operator bool() const { return node_.id != nullptr; }
  bool is_null() const { return node_.id == nullptr; }

  std::string_view type() const { return ts_node_type(node_); }
  TSSymbol symbol() const { return ts_node_symbol(node_); }
  uint32_t start_byte() const { return ts_node_start_byte(node_); }
  uint32_t end_byte() const { return ts_node_end_byte(node_); }
  Point start_point() const;
  Point end_point() const;

  bool is_named() const { return ts_node_is_named(node_); }
  bool is_missing() const { return ts_node_is_missing(node_); }
  bool is_error() const { return ts_node_is_error(node_); }
  bool has_error() const { return ts_node_has_error(node_); }

  // Every child, named and anonymous, in order (one cursor pass).
  std::vector<Node> children() const;
  uint32_t child_count() const { return ts_node_child_count(node_); }
  // Child by position; each call costs up to the position, prefer children() to iterate.
  Node child(uint32_t index) const { return Node(ts_node_child(node_, index)); }
  uint32_t named_child_count() const { return ts_node_named_child_count(node_); }
  Node named_child(uint32_t index) const { return Node(ts_node_named_child(node_, index)); }
  // The child in field `name`, or the absent node.
  Node child_by_field_name(std::string_view name) const;
  // The field name of the child at `index`, or empty when it has none.
  std::string_view field_name_for_child(uint32_t index) const;
  Node parent() const { return Node(ts_node_parent(node_)); }
  Node next_sibling() const { return Node(ts_node_next_sibling(node_)); }
  Node prev_sibling() const { return Node(ts_node_prev_sibling(node_)); }
  Node next_named_sibling() const { return Node(ts_node_next_named_sibling(node_)); }
  Node prev_named_sibling() const { return Node(ts_node_prev_named_sibling(node_)); }

  // S-expression of the subtree, for diagnostics and tests.
  std::string to_sexp() const;

  TSNode raw() const { return node_; }
  bool operator==(const Node& other) const { return ts_node_eq(node_, other.node_); }

 private:
  TSNode node_;
};

// A parse tree (owns the tree-sitter tree). Shared read-only by the extractor and its caller.
class Tree {
 public:
  explicit Tree(TSTree* tree) : tree_(tree) {}
  ~Tree() { ts_tree_delete(tree_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Node root_node() const { return Node(ts_tree_root_node(tree_)); }
  const TSTree* raw() const { return tree_; }

 private:
  TSTree* tree_;
};

using TreePtr = std::shared_ptr<const Tree>;

// ---------------------------------------------------------------------------------------------
// Provider

// Grammar identity of an internal language name: SHA-256 (64 lower-case hex digits) of the JSON
// payload naming the distribution, its version, the extractor version, the module.factory
// selection and the runtime version. ValueError for an unknown name; SyntaxDependencyError when a
// distribution is not installed.
std::string grammar_identity(std::string_view language);
std::string grammar_identity(std::string_view language, const GrammarRegistry& registry);

// Parsers built lazily, one per language, kept for the pool's life. One pool belongs to one worker
// and is never used by two threads at once.
class ParserPool {
 public:
  ParserPool();
  explicit ParserPool(std::shared_ptr<const GrammarRegistry> registry);
  ~ParserPool();
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;
  ParserPool(ParserPool&&) noexcept;
  ParserPool& operator=(ParserPool&&) noexcept;

  // A full parse of exactly `source` (bytes unchanged). ValueError for an unknown language;
  // SyntaxDependencyError when the grammar cannot be built. A failed build is retried next time.
  TreePtr parse(std::string_view language, std::string_view source);

  // Number of parsers built so far.
  size_t parser_count() const { return parsers_.size(); }
  // The registry this pool loads grammars from (also the source of identities in extract_file).
  const GrammarRegistry& registry() const { return *registry_; }

 private:
  struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  using ParserHandle = std::unique_ptr<TSParser, ParserDeleter>;
  ParserHandle build_parser(std::string_view language);

  std::shared_ptr<const GrammarRegistry> registry_;
  std::map<std::string, ParserHandle, std::less<>> parsers_;
};

// Text of source[start:end] (Python slice rules for the bounds), decoded as strict UTF-8;
// UnicodeDecodeError (a ValueError) for invalid bytes, positions counted from `start`.
std::string slice_text(std::string_view source, int64_t start, int64_t end);

// ---------------------------------------------------------------------------------------------
// Declarations

struct Span {
  int64_t start_byte;
  int64_t end_byte;
  int64_t start_line;
  int64_t start_character;
  int64_t end_line;
  int64_t end_character;
  bool operator==(const Span&) const = default;
};

struct SyntaxSymbol {
  std::string symbol;  // syntax identifier
  std::string file_path;
  std::string name;
  std::string qualified_name;
  DescriptorKind kind;
  std::optional<std::string> parent_symbol;
  Span declaration;
  Span selection;
  bool operator==(const SyntaxSymbol&) const = default;
};

struct ParsedSyntax {
  std::string file_path;
  std::string file_hash;
  std::string language;
  std::string parser_identity;
  std::string state;  // "parsed", "partial" or "failed"
  std::optional<std::string> reason;
  std::vector<SyntaxSymbol> symbols;
  TreePtr tree;  // absent (null) exactly when the state is "failed"; never persisted
  bool operator==(const ParsedSyntax&) const = default;
};

struct ExtractOptions {
  ParserPool& pool;
  // An existing parse of exactly `source` for the language; parsed with `pool` when absent.
  TreePtr tree = nullptr;
};

inline constexpr std::string_view PARTIAL_REASON = "grammar produced error or missing nodes";

// The syntax baseline of one file.
ParsedSyntax extract_file(std::string_view file_path, std::string_view source, std::string_view language,
                          const ExtractOptions& options);

// "syntax:" + SHA-256 of the compact JSON [file_path, file_hash, start_byte, end_byte, kind].
std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind);

}  // namespace tavrin::syntax
