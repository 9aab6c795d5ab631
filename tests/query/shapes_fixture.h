/*
 * Describes a small SCIP index as plain data: symbol strings and role values go through `occ` into
 * occurrences, and `shapes_index` groups these into two document specifications for a converter
 * database. The Python sources are kept as string literals beside it, because each range is a
 * zero-based position in one of them. Nothing here compares the two, so an edit that moves a token
 * in a source has to be repeated by hand in the ranges.
 */
#pragma once
// A small converted index of two Python files (a class hierarchy, a recursive helper and a caller)
// and the sources it describes, for the query tests.
#include <optional>
#include <string>
#include <vector>

#include "support/converter_db.h"
#include "support/scip_fixtures.h"

namespace tavrin::querytest::shapes {

using fixtures::OccurrenceSpec;
using fixtures::RelationshipSpec;
using testing::DocumentSpec;
using testing::IndexSpec;
using testing::SymbolSpec;

// `P` has to stay above the symbols built from it, since these strings are initialised at run time
// in the order of their definitions.
inline const std::string P = "scip-python python demo 1.0 ";
inline const std::string SHAPE = P + "shapes/Shape#";
inline const std::string SHAPE_AREA = P + "shapes/Shape#area().";
inline const std::string SQUARE = P + "shapes/Square#";
inline const std::string SQUARE_AREA = P + "shapes/Square#area().";
inline const std::string HELPER = P + "shapes/helper().";
inline const std::string RUN = P + "main/run().";

// Values from SCIP's symbol role bit set, so one occurrence could carry several of them joined
// with `|`.
inline constexpr int32_t DEF = 1;
inline constexpr int32_t IMPORT = 2;
inline constexpr int32_t READ = 8;

inline const std::string SHAPES_PY =
    "class Shape:\n"                  // 0
    "    def area(self):\n"           // 1
    "        return 0\n"              // 2
    "\n"                              // 3
    "\n"                              // 4
    "class Square(Shape):\n"          // 5
    "    def area(self):\n"           // 6
    "        return helper(2)\n"      // 7
    "\n"                              // 8
    "\n"                              // 9
    "def helper(n):\n"                // 10
    "    if n:\n"                     // 11
    "        return helper(n - 1)\n"  // 12
    "    return n\n";                 // 13

inline const std::string MAIN_PY =
    "from shapes import Square, helper\n"  // 0
    "\n"                                   // 1
    "\n"                                   // 2
    "def run():\n"                         // 3
    "    s = Square()\n"                   // 4
    "    helper(1)\n"                      // 5
    "    helper(2)\n"                      // 6
    "    return s\n"                       // 7
    "\n"                                   // 8
    "\n"                                   // 9
    "helper(3)\n";                         // 10

// `range` uses SCIP's short form {line, start, end} for a token on one line; `enclosing` uses
// {start line, start column, end line, end column} and stays empty for reads, imports and locals.
inline OccurrenceSpec occ(std::vector<int32_t> range, std::string symbol, int32_t roles = 0,
                   std::vector<int32_t> enclosing = {}) {
  return OccurrenceSpec{.range = std::move(range), .symbol = std::move(symbol), .symbol_roles = roles,
                        .enclosing_range = std::move(enclosing)};
}

inline IndexSpec shapes_index(bool with_relationships) {
  // Without relationships the field becomes nullopt rather than an empty list.
  auto rel = [&](std::vector<RelationshipSpec> r) {
    return with_relationships ? std::optional<std::vector<RelationshipSpec>>(std::move(r)) : std::nullopt;
  };
  // Ends are exclusive. The enclosing range of `Square` stops at {7, 24}: eight spaces, seven
  // characters of `return ` and nine of `helper(2)`. Its second relationship is flagged only as a
  // reference, so code that ignored the flags would take `helper` for a supertype.
  DocumentSpec shapes{
      .relative_path = "lib/shapes.py",
      .occurrences =
          {
              occ({0, 6, 11}, SHAPE, DEF, {0, 0, 2, 16}),
              occ({1, 8, 12}, SHAPE_AREA, DEF, {1, 4, 2, 16}),
              occ({5, 6, 12}, SQUARE, DEF, {5, 0, 7, 24}),
              occ({5, 13, 18}, SHAPE, READ),
              occ({6, 8, 12}, SQUARE_AREA, DEF, {6, 4, 7, 24}),
              occ({7, 15, 21}, HELPER, READ),
              occ({10, 4, 10}, HELPER, DEF, {10, 0, 13, 12}),
              occ({10, 11, 12}, "local 1", DEF),
              occ({11, 7, 8}, "local 1", READ),
              occ({12, 15, 21}, HELPER, READ),
              occ({12, 22, 23}, "local 1", READ),
              occ({13, 11, 12}, "local 1", READ),
          },
      .symbols =
          {
              SymbolSpec{.symbol = SHAPE},
              SymbolSpec{.symbol = SHAPE_AREA},
              SymbolSpec{.symbol = SQUARE, .display_name = "Square", .kind = 7,
                         .relationships = rel({{.symbol = SHAPE, .is_implementation = true},
                                               {.symbol = HELPER, .is_reference = true}})},
              SymbolSpec{.symbol = SQUARE_AREA,
                         .relationships = rel({{.symbol = SHAPE_AREA, .is_implementation = true}})},
              SymbolSpec{.symbol = HELPER},
          },
  };
  DocumentSpec main{
      .relative_path = "main.py",
      .occurrences =
          {
              occ({0, 19, 25}, SQUARE, IMPORT),
              occ({0, 27, 33}, HELPER, IMPORT),
              occ({3, 4, 7}, RUN, DEF, {3, 0, 7, 12}),
              occ({4, 4, 5}, "local 0", DEF),
              occ({4, 8, 14}, SQUARE, READ),
              occ({5, 4, 10}, HELPER, READ),
              occ({6, 4, 10}, HELPER, READ),
              occ({7, 11, 12}, "local 0", READ),
              occ({10, 0, 6}, HELPER, READ),
          },
      .symbols = {SymbolSpec{.symbol = RUN}},
  };
  return IndexSpec{.documents = {shapes, main}, .chunk_size = 3};
}

}  // namespace tavrin::querytest::shapes
