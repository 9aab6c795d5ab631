// The rule toolkit.
#include "tavrin/syntax/toolkit.h"

#include <algorithm>

namespace tavrin::syntax::detail {

bool is_valid_identifier(Node node) {
  // The null test comes first because an absent node allows no other call, not even type().
  if (!node) return false;
  if (node.type() == "ERROR") return false;
  // Error recovery inserts missing nodes with no source text, so one used as an identifier would
  // yield an empty name.
  return !node.is_missing();
}

std::optional<Candidate> candidate(Node identifier, DescriptorKind kind, std::string qualifier_prefix) {
  if (!is_valid_identifier(identifier)) return std::nullopt;
  return Candidate{
      .identifier = identifier, .kind = kind, .qualifier_prefix = std::move(qualifier_prefix), .spelled = std::nullopt};
}

// An absent or invalid field passes through candidate and declaration as nullopt, so the walk
// still visits the node's children in the unchanged context.
std::optional<RuleOutcome> simple(Node node, std::string_view field_name, DescriptorKind kind) {
  return declaration(candidate(node.child_by_field_name(field_name), kind));
}

bool type_in(std::string_view type, TypeList types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool type_in(std::string_view type, std::initializer_list<std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

Node child_of_type(Node node, TypeList types) {
  TSTreeCursor cursor = ts_tree_cursor_new(node.raw());
  Node found;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (type_in(ts_node_type(child), types)) {
        // The copied node refers to the tree, not the cursor, so it outlives the delete below;
        // break rather than return keeps that delete reachable.
        found = Node(child);
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

Node child_of_type(Node node, std::initializer_list<std::string_view> types) {
  return child_of_type(node, TypeList(types.begin(), types.size()));
}

std::vector<Node> field_children(Node node, std::string_view field_name) {
  std::vector<Node> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node.raw());
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* field = ts_tree_cursor_current_field_name(&cursor);
      // Children outside a field report a null name, which must be ruled out before the comparison
      // reads it as a string.
      if (field != nullptr && field_name == field) out.emplace_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Throws UnicodeDecodeError on invalid bytes, with positions counted from the node's start;
// extract_file checks the whole source before walking.
std::string text(std::string_view source, Node node) {
  return slice_text(source, node.start_byte(), node.end_byte());
}

std::optional<RuleOutcome> declaration(std::optional<Candidate> c) {
  if (!c) return std::nullopt;
  RuleOutcome outcome;
  outcome.candidates.push_back(std::move(*c));
  return outcome;
}

std::optional<RuleOutcome> header(std::optional<Candidate> c) {
  auto outcome = declaration(std::move(c));
  if (outcome) outcome->is_header = true;
  return outcome;
}

// Candidates stay empty, which is what makes the walk read the extension: under prefix "a.", an
// extension "b." qualifies a child x as "a.b.x".
RuleOutcome context(std::string qualifier_extension) {
  RuleOutcome outcome;
  outcome.qualifier_extension = std::move(qualifier_extension);
  return outcome;
}

}  // namespace tavrin::syntax::detail
