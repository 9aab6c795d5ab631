// Declaration rule for Java.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// The child types that can name a package declaration (annotations before `package` are skipped).
constexpr std::string_view JAVA_HEADER_NAME_TYPES[] = {"identifier", "scoped_identifier"};

}  // namespace

// Classes, interfaces, enums, records and annotation types; methods, constructors, compact
// constructors and annotation elements; the package clause as a header and modules as namespaces.
// Fields, enum constants, record components and lambdas declare nothing.
std::optional<RuleOutcome> rule_java(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "interface_declaration" || type == "enum_declaration" ||
      type == "record_declaration" || type == "annotation_type_declaration") {
    return simple(node, "name", TYPE);
  }
  if (type == "method_declaration" || type == "constructor_declaration" ||
      type == "compact_constructor_declaration" || type == "annotation_type_element_declaration") {
    return simple(node, "name", METHOD);
  }
  if (type == "package_declaration") {
    return header(candidate(child_of_type(node, JAVA_HEADER_NAME_TYPES), NAMESPACE));
  }
  if (type == "module_declaration") return simple(node, "name", NAMESPACE);
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
