// Grammar provider: the suffix table look-up, grammar selection and identity, the parser pool and
// byte-range decoding.
#include <algorithm>
#include <climits>
#include <cstring>

#include "tavrin/common/hash.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/syntax/registration.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::syntax {

namespace detail {

// The triple of FACTORIES for an internal language name; ValueError for any other name.
const GrammarSelection& selection(std::string_view language) {
  // The result refers to the entry inside FACTORIES, so nothing is copied and callers may keep the
  // reference as long as that table lives.
  for (const auto& entry : FACTORIES) {
    if (entry.language == language) return entry.selection;
  }
  // Sorting a copy of the names keeps the message alphabetical whatever the order of the table.
  std::vector<std::string> names;
  for (const auto& entry : FACTORIES) names.emplace_back(entry.language);
  std::sort(names.begin(), names.end());
  throw ValueError("no grammar selection for language " + text::quote_literal(language) +
                   "; expected one of: " + text::join(names, ", "));
}

namespace {

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// Call this only from inside a catch handler: std::current_exception() attaches the exception
// being handled as the cause, and would be null elsewhere.
[[noreturn]] void raise_not_installed(const GrammarSelection& sel, std::string_view language) {
  throw SyntaxDependencyError("grammar distribution " + quoted_name(sel.distribution) + " (language " +
                                  quoted_name(language) + ") is not installed",
                              std::current_exception());
}

// Answers from the tables of distributions and factories linked into the program, so a look-up
// loads nothing at run time.
class StaticRegistry final : public GrammarRegistry {
 public:
  std::string installed_version(std::string_view distribution) const override {
    for (const auto& d : static_distributions()) {
      if (d.name == distribution) return std::string(d.version);
    }
    throw PackageNotFoundError(std::string(distribution));
  }

  void load_runtime() const override {}  // linked into the program

  LanguageFunction find_factory(std::string_view module, std::string_view factory) const override {
    // Tells two failures apart: an unknown module raises GrammarLoadFailure, while a known module
    // without the requested factory raises LookupError.
    bool module_found = false;
    for (const auto& f : static_factories()) {
      if (f.module != module) continue;
      module_found = true;
      if (f.factory == factory) return f.function;
    }
    if (!module_found) {
      throw GrammarLoadFailure(GrammarLoadFailure::Kind::load,
                               "no grammar module named " + quoted_name(module));
    }
    throw LookupError("grammar module " + std::string(module) + " has no factory " + quoted_name(factory));
  }
};

}  // namespace
}  // namespace detail

const char* GrammarLoadFailure::type_name() const noexcept {
  switch (kind_) {
    case Kind::load: return "ImportError";
    case Kind::type: return "TypeError";
    case Kind::value: return "ValueError";
  }
  // Reached only if kind_ holds a value outside the enumerators handled above.
  return "GrammarLoadFailure";
}

std::shared_ptr<const GrammarRegistry> static_registry() {
  // Built on the first call, with initialisation that is safe across threads; later calls share
  // the same registry.
  static const auto registry = std::make_shared<const detail::StaticRegistry>();
  return registry;
}

std::optional<std::string> language_for_path(std::string_view path) {
  // The suffix starts at the last dot and includes it, so `x.tar.gz` is looked up as `.gz`.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const size_t slash = path.rfind('/');
  const size_t backslash = path.rfind('\\');
  // A dot before the last separator belongs to a directory: in `a.b/c` the dot is at 1 and the
  // slash at 3, so the path has no suffix. Both separator styles are checked on every platform.
  if (slash != std::string_view::npos && dot < slash) return std::nullopt;
  if (backslash != std::string_view::npos && dot < backslash) return std::nullopt;
  const std::string_view suffix = path.substr(dot);
  for (const auto& [ext, language] : LANGUAGE_EXTENSIONS) {
    if (ext == suffix) return std::string(language);
  }
  return std::nullopt;
}

std::string grammar_identity(std::string_view language) {
  return grammar_identity(language, *static_registry());
}

std::string grammar_identity(std::string_view language, const GrammarRegistry& registry) {
  // Throws ValueError for an unknown language before the registry is asked for anything.
  const GrammarSelection& sel = detail::selection(language);
  std::string runtime_version;
  std::string distribution_version;
  try {
    runtime_version = registry.installed_version("tree-sitter");
    distribution_version = registry.installed_version(sel.distribution);
  } catch (const PackageNotFoundError&) {
    detail::raise_not_installed(sel, language);
  }
  // The digest covers these five values, so a change to any of them, SYNTAX_EXTRACTOR_VERSION
  // included, gives a new identity. Renaming a key changes every identity too.
  json::Json payload = json::Json::object();
  payload["distribution"] = std::string(sel.distribution);
  payload["distribution_version"] = distribution_version;
  payload["extractor_version"] = SYNTAX_EXTRACTOR_VERSION;
  payload["parser_selection"] = std::string(sel.module) + "." + std::string(sel.factory);
  payload["runtime_version"] = runtime_version;
  return hash::sha256_hex(json::dumps(payload));
}

// ---------------------------------------------------------------------------------------------
// ParserPool

ParserPool::ParserPool() : ParserPool(static_registry()) {}
// No parser is built here; parse() creates each one when its language is first requested.
ParserPool::ParserPool(std::shared_ptr<const GrammarRegistry> registry) : registry_(std::move(registry)) {}
ParserPool::~ParserPool() = default;
ParserPool::ParserPool(ParserPool&&) noexcept = default;
ParserPool& ParserPool::operator=(ParserPool&&) noexcept = default;

ParserPool::ParserHandle ParserPool::build_parser(std::string_view language) {
  const GrammarSelection& sel = detail::selection(language);
  try {
    registry_->load_runtime();
  } catch (const GrammarLoadFailure&) {
    throw SyntaxDependencyError(
        "tree-sitter runtime is not installed (required for language " + detail::quoted_name(language) + ")",
        std::current_exception());
  }
  // Fetched before the factory runs because the handler at the end quotes it in its message; it is
  // declared outside the try block to remain visible there.
  std::string version;
  try {
    version = registry_->installed_version(sel.distribution);
  } catch (const PackageNotFoundError&) {
    detail::raise_not_installed(sel, language);
  }
  try {
    LanguageFunction factory = registry_->find_factory(sel.module, sel.factory);
    // A null factory and a factory that returns null end in the same failure below.
    const TSLanguage* handle = factory ? factory() : nullptr;
    if (handle == nullptr) {
      throw GrammarLoadFailure(GrammarLoadFailure::Kind::type, "the factory returned no language handle");
    }
    // Checking the ABI range first lets the error state the version and its limits;
    // ts_parser_set_language reports a refusal only as false.
    const uint32_t abi = ts_language_abi_version(handle);
    if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
      throw GrammarLoadFailure(GrammarLoadFailure::Kind::value,
                               "Incompatible Language version " + std::to_string(abi) + ". Must be between " +
                                   std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " and " +
                                   std::to_string(TREE_SITTER_LANGUAGE_VERSION));
    }
    ParserHandle parser(ts_parser_new());
    // Running out of memory is no grammar failure: the handler below catches only
    // GrammarLoadFailure, so bad_alloc passes through unchanged.
    if (!parser) throw std::bad_alloc();
    if (!ts_parser_set_language(parser.get(), handle)) {
      throw GrammarLoadFailure(GrammarLoadFailure::Kind::value, "the runtime refused the language");
    }
    return parser;
  } catch (const GrammarLoadFailure& e) {
    // Adds distribution, version, language and factory to the message and keeps the original
    // failure as the cause.
    throw SyntaxDependencyError("grammar " + std::string(sel.distribution) + "==" + version + " for language " +
                                    detail::quoted_name(language) + " failed to load via " +
                                    std::string(sel.module) + "." + std::string(sel.factory) + "(): " + e.what(),
                                std::current_exception());
  }
}

TreePtr ParserPool::parse(std::string_view language, std::string_view source) {
  // Parsers are kept per language and reused. Neither the map nor a parser is guarded by a lock,
  // so a pool serves one thread at a time.
  auto it = parsers_.find(language);
  if (it == parsers_.end()) {
    ParserHandle parser = build_parser(language);
    // Inserted only after build_parser succeeds, so a failed build leaves no entry and the next
    // call tries again.
    it = parsers_.emplace(std::string(language), std::move(parser)).first;
  }
  // The runtime takes a 32-bit length; without this test the cast below would silently cut off a
  // larger source.
  if (source.size() > UINT32_MAX) {
    throw ValueError("source of " + std::to_string(source.size()) + " bytes is too large to parse");
  }
  // The null old tree requests a full parse, not an incremental one. An empty view may hold a null
  // pointer, hence the literal.
  TSTree* tree = ts_parser_parse_string(it->second.get(), nullptr, source.empty() ? "" : source.data(),
                                        static_cast<uint32_t>(source.size()));
  if (tree == nullptr) throw RuntimeError("tree-sitter returned no tree for a " + std::string(language) + " source");
  return std::make_shared<const Tree>(tree);
}

// ---------------------------------------------------------------------------------------------

std::string slice_text(std::string_view source, int64_t start, int64_t end) {
  const auto length = static_cast<int64_t>(source.size());
  // Negative offsets count from the end, then everything is limited to the source. With length 10,
  // start -3 becomes 7 and end 20 becomes 10, giving bytes 7 to 9; start -20 becomes -10, then 0.
  auto clamp = [length](int64_t v) {
    if (v < 0) v += length;
    return std::clamp<int64_t>(v, 0, length);
  };
  start = clamp(start);
  end = clamp(end);
  // Empty or reversed ranges give an empty string without reaching the decoder.
  if (start >= end) return {};
  return text::decode_utf8_strict(
      source.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// ---------------------------------------------------------------------------------------------
// Node

Point Node::start_point() const {
  const TSPoint p = ts_node_start_point(node_);
  return {p.row, p.column};
}

Point Node::end_point() const {
  const TSPoint p = ts_node_end_point(node_);
  return {p.row, p.column};
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  out.reserve(ts_node_child_count(node_));
  // A cursor steps from sibling to sibling, whereas fetching children by index searches from the
  // first one each time. Anonymous tokens such as parentheses are included.
  TSTreeCursor cursor = ts_tree_cursor_new(node_);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.emplace_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

namespace {

// Field ids by name, per grammar. The runtime's own look-up compares the name with every field
// name of the grammar; rules ask for the same few names over and over.
TSFieldId field_id(const TSLanguage* language, std::string_view name) {
  struct Entry {
    // Null marks an unused slot, which no real grammar pointer can match.
    const TSLanguage* language = nullptr;
    char name[32];
    uint8_t size = 0;
    TSFieldId id = 0;
  };
  // One table per thread needs no locking. Each key has a single slot, and a colliding key
  // overwrites it.
  thread_local Entry cache[64];
  // Names of 32 bytes or more bypass the cache, which keeps the memcpy below within the buffer.
  if (name.size() >= sizeof(Entry::name)) {
    return ts_language_field_id_for_name(language, name.data(), static_cast<uint32_t>(name.size()));
  }
  // The low pointer bits vary little because of alignment, so they are dropped before the name is
  // mixed in.
  size_t h = reinterpret_cast<uintptr_t>(language) >> 4;
  for (const char c : name) h = h * 31 + static_cast<unsigned char>(c);
  Entry& e = cache[h % 64];
  // Grammar and name are compared in full, so a hash collision costs another look-up but never
  // returns a wrong id.
  if (e.language == language && e.size == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0) {
    return e.id;
  }
  // An id of 0, for a name the grammar lacks, is cached as well, so repeated misses are also
  // cheap.
  const TSFieldId id = ts_language_field_id_for_name(language, name.data(), static_cast<uint32_t>(name.size()));
  e.language = language;
  std::memcpy(e.name, name.data(), name.size());
  e.size = static_cast<uint8_t>(name.size());
  e.id = id;
  return id;
}

}  // namespace

Node Node::child_by_field_name(std::string_view name) const {
  const TSFieldId id = field_id(ts_node_language(node_), name);
  // Zero is the runtime's answer for an unknown field name; the caller gets a null node, as it
  // does when the field is absent from this node.
  if (id == 0) return Node();
  return Node(ts_node_child_by_field_id(node_, id));
}

std::string_view Node::field_name_for_child(uint32_t index) const {
  const char* name = ts_node_field_name_for_child(node_, index);
  // A child without a field gives an empty view, since a string_view must not be built from a null
  // pointer.
  return name ? std::string_view(name) : std::string_view();
}

std::string Node::to_sexp() const {
  // The runtime allocates this string and the caller has to free it, so it is copied first.
  char* s = ts_node_string(node_);
  std::string out(s ? s : "");
  free(s);
  return out;
}

}  // namespace tavrin::syntax
