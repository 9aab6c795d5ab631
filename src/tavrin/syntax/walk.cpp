// The declaration walk: extract_file, the explicit-stack walk over a parsed tree, wrapper
// unwrapping with pending declaration-span extensions, headers, and syntax identifiers.
#include <algorithm>
#include <cstdio>

#include "tavrin/common/hash.h"
#include "tavrin/common/text.h"
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/syntax.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax {

namespace detail {

struct UnwrapEntry {
  std::string_view language;
  std::string_view wrapper;
  std::string_view field;
};

// Wrapper node types whose real declaration sits in one field of the wrapper.
inline constexpr UnwrapEntry UNWRAP_FIELD[] = {
    {"python", "decorated_definition", "definition"},
    {"javascript", "export_statement", "declaration"},
    {"typescript", "export_statement", "declaration"},
    {"tsx", "export_statement", "declaration"},
};

using ByteRange = std::pair<uint32_t, uint32_t>;

// The wrappers of one language, looked up once per walk.
struct Unwrapper {
  std::vector<UnwrapEntry> entries;
  bool cpp_templates = false;

  explicit Unwrapper(std::string_view language) : cpp_templates(language == "cpp") {
    for (const auto& e : UNWRAP_FIELD) {
      if (e.language == language) entries.push_back(e);
    }
  }

  // The node a wrapper wraps, or the absent node.
  Node unwrap(Node node) const {
    if (entries.empty() && !cpp_templates) return {};
    const std::string_view type = node.type();
    for (const auto& e : entries) {
      if (e.wrapper == type) return node.child_by_field_name(e.field);
    }
    if (cpp_templates && type == "template_declaration") return child_of_type(node, CPP_TEMPLATE_INNER);
    return {};
  }
};

Span node_span(Node node) {
  const Point start = node.start_point();
  const Point end = node.end_point();
  return Span{node.start_byte(), node.end_byte(), start.row, start.column, end.row, end.column};
}

// The qualification and parent in effect for the children of a frame. Frames share contexts by
// index: a pass-through node's frame reuses its parent's, so nothing is copied per node.
struct Context {
  std::string qual_prefix;
  std::optional<std::string> parent_id;
};

// One sibling-iteration context of the walk. Its children are a copy of the node's children held
// in the walk's child arena at [begin, begin + count); frames are strictly nested, so the arena
// is a stack too. A header moves the frame to a new context; the old one is never changed.
struct Frame {
  size_t begin;
  size_t count;
  size_t index;
  size_t context;
  std::optional<ByteRange> extension;
};

class Walk {
 public:
  Walk(Rule rule, std::string_view language, std::string_view source, std::string_view file_path,
       std::string_view file_hash)
      : rule_(rule),
        unwrapper_(language),
        source_(source),
        file_path_(file_path),
        file_hash_(file_hash) {}

  std::vector<SyntaxSymbol> run(Node root) {
    TSTreeCursor cursor = ts_tree_cursor_new(root.raw());
    cursor_ = &cursor;
    try {
      contexts_.push_back(Context{});
      arena_.push_back(root.raw());
      stack_.push_back(Frame{0, 1, 0, 0, std::nullopt});
      loop();
    } catch (...) {
      ts_tree_cursor_delete(&cursor);
      throw;
    }
    ts_tree_cursor_delete(&cursor);
    return std::move(symbols_);
  }

 private:
  void push_children(Node node, size_t context, std::optional<ByteRange> extension) {
    const size_t begin = arena_.size();
    ts_tree_cursor_reset(cursor_, node.raw());
    if (ts_tree_cursor_goto_first_child(cursor_)) {
      do {
        arena_.push_back(ts_tree_cursor_current_node(cursor_));
      } while (ts_tree_cursor_goto_next_sibling(cursor_));
    }
    stack_.push_back(Frame{begin, arena_.size() - begin, 0, context, extension});
  }

  void loop() {
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.index >= frame.count) {
        arena_.resize(frame.begin);
        stack_.pop_back();
        continue;
      }
      Node node(arena_[frame.begin + frame.index]);
      ++frame.index;

      // Unwrapping: chains of wrappers unwrap completely; the wrappers' bytes stay pending.
      uint32_t outer_start = node.start_byte();
      uint32_t outer_end = node.end_byte();
      bool unwrapped = false;
      for (Node inner = unwrapper_.unwrap(node); inner; inner = unwrapper_.unwrap(node)) {
        node = inner;
        outer_start = std::min(outer_start, inner.start_byte());
        outer_end = std::max(outer_end, inner.end_byte());
        unwrapped = true;
      }
      std::optional<ByteRange> effective = frame.extension;
      if (unwrapped) {
        if (effective) {
          effective = ByteRange{std::min(effective->first, outer_start), std::max(effective->second, outer_end)};
        } else {
          effective = ByteRange{outer_start, outer_end};
        }
      }

      const size_t context = frame.context;
      std::optional<RuleOutcome> outcome;
      if (rule_ != nullptr) outcome = rule_(node, source_);
      // `frame` may dangle from here on: pushing can reallocate the stack.

      if (!outcome) {
        push_children(node, context, effective);
        continue;
      }
      if (outcome->candidates.empty()) {
        size_t child_context = context;
        if (!outcome->qualifier_extension.empty()) {
          contexts_.push_back(
              Context{contexts_[context].qual_prefix + outcome->qualifier_extension, contexts_[context].parent_id});
          child_context = contexts_.size() - 1;
        }
        push_children(node, child_context, effective);
        continue;
      }
      emit(node, outcome->candidates.front(), outcome->is_header, context, effective);
    }
  }

  void emit(Node node, const Candidate& candidate, bool is_header, size_t context,
            const std::optional<ByteRange>& extension) {
    std::string name = text(source_, candidate.identifier);
    std::string qualified_name = contexts_[context].qual_prefix + candidate.qualifier_prefix + name;
    const Span selection = node_span(candidate.identifier);
    Span declaration = node_span(node);
    if (extension) {
      declaration.start_byte = std::min<int64_t>(declaration.start_byte, extension->first);
      declaration.end_byte = std::max<int64_t>(declaration.end_byte, extension->second);
    }
    std::string symbol = syntax_id(file_path_, file_hash_, selection, candidate.kind);
    contexts_.push_back(Context{qualified_name + ".", symbol});
    const size_t child_context = contexts_.size() - 1;
    symbols_.push_back(SyntaxSymbol{std::move(symbol), std::string(file_path_), std::move(name),
                                    std::move(qualified_name), candidate.kind, contexts_[context].parent_id,
                                    declaration, selection});
    if (is_header) {
      // The header qualifies its later siblings; its own children are never visited.
      stack_.back().context = child_context;
      return;
    }
    push_children(node, child_context, std::nullopt);
  }

  Rule rule_;
  Unwrapper unwrapper_;
  std::string_view source_;
  std::string_view file_path_;
  std::string_view file_hash_;
  TSTreeCursor* cursor_ = nullptr;
  std::vector<TSNode> arena_;
  std::vector<Frame> stack_;
  std::vector<Context> contexts_;
  std::vector<SyntaxSymbol> symbols_;
};

std::vector<SyntaxSymbol> walk_declarations(std::string_view language, Node root, std::string_view source,
                                            std::string_view file_path, std::string_view file_hash) {
  return Walk(dispatch_rule(language), language, source, file_path, file_hash).run(root);
}

std::vector<SyntaxSymbol> walk_declarations_with(Rule rule, std::string_view language, Node root,
                                                 std::string_view source, std::string_view file_path,
                                                 std::string_view file_hash) {
  return Walk(rule, language, source, file_path, file_hash).run(root);
}

namespace {

// A JSON string as Python's json.dumps(..., ensure_ascii=False) writes it.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace
}  // namespace detail

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind) {
  std::string payload = "[";
  detail::append_json_string(payload, file_path);
  payload += ',';
  detail::append_json_string(payload, file_hash);
  payload += ',';
  payload += std::to_string(selection.start_byte);
  payload += ',';
  payload += std::to_string(selection.end_byte);
  payload += ',';
  detail::append_json_string(payload, symbols::to_string(kind));
  payload += ']';
  return "syntax:" + hash::sha256_hex(payload);
}

ParsedSyntax extract_file(std::string_view file_path, std::string_view source, std::string_view language,
                          const ExtractOptions& options) {
  ParsedSyntax result;
  result.parser_identity = grammar_identity(language, options.pool.registry());
  result.file_path = std::string(file_path);
  result.file_hash = hash::sha256_hex(source);
  result.language = std::string(language);

  if (!tavrin::text::is_valid_utf8(source)) {
    result.state = "failed";
    try {
      tavrin::text::decode_utf8_strict(source);
      result.reason = "'utf-8' codec can't decode the source";  // not reached: the check above failed
    } catch (const UnicodeDecodeError& e) {
      result.reason = e.what();
    }
    return result;
  }

  TreePtr tree = options.tree ? options.tree : options.pool.parse(language, source);
  const Node root = tree->root_node();
  result.symbols = detail::walk_declarations(language, root, source, file_path, result.file_hash);
  if (root.has_error()) {
    result.state = "partial";
    result.reason = std::string(PARTIAL_REASON);
  } else {
    result.state = "parsed";
  }
  result.tree = std::move(tree);
  return result;
}

}  // namespace tavrin::syntax
