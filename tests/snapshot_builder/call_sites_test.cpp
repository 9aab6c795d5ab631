// Which references the source shows as calls, read from the text around the name, and the mapping
// of SCIP positions (UTF-16 code units by default) onto the captured bytes.
#include <gtest/gtest.h>

#include <string>

#include "tavrin/snapshot_builder/detail.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
using sb::detail::CallDialect;

namespace {

struct ShapeCase {
  const char* text;  // the name stands between the marks: `«name»`
  CallDialect dialect;
  bool call;
};

TEST(CallShape, TheTextAroundTheNameDecides) {
  const ShapeCase cases[] = {
      {"rv = «helper»(rv[0])", CallDialect::PYTHON, true},
      {"if «isinstance» (rv, tuple):", CallDialect::PYTHON, true},
      {"if isinstance(rv, «tuple»):", CallDialect::PYTHON, false},
      {"except «TypeError»:", CallDialect::PYTHON, false},
      {"body = t.cast(«Response», rv)", CallDialect::PYTHON, false},
      {"body = t.«cast»(Response, rv)", CallDialect::PYTHON, true},
      {"update_wrapper(decorator, «f»)", CallDialect::PYTHON, false},
      {"app.«debug» = True", CallDialect::PYTHON, false},
      {") -> «Response»:", CallDialect::PYTHON, false},
      {"@«overload»\ndef f(): ...", CallDialect::PYTHON, false},
      {"@functools.«lru_cache»(maxsize=None)", CallDialect::PYTHON, false},
      {"@ app . «route»('/')", CallDialect::PYTHON, false},
      {"x = «Foo»<int>(1)", CallDialect::PYTHON, false},
      {"const raw = (observed as «Target»)[ReactiveFlags.RAW];", CallDialect::BRACES, false},
      {"const raw = (observed as Target)[«ReactiveFlags».RAW];", CallDialect::BRACES, false},
      {"impl = ref as unknown as «RefImpl»<number>;", CallDialect::BRACES, false},
      {"impl.dep.«trigger»();", CallDialect::BRACES, true},
      {"impl.dep?.«trigger»();", CallDialect::BRACES, true},
      {"impl.«dep»?.trigger();", CallDialect::BRACES, false},
      {"handler?.«call»?.(x);", CallDialect::BRACES, true},
      {"return «identity»<Map<string, number[]>>(x);", CallDialect::BRACES, true},
      {"f(«a» < b, c > (d));", CallDialect::BRACES, true},
      {"if («a» < b && c > (d)) {}", CallDialect::BRACES, false},
      {"const ref = new «RefImpl»<number>(1);", CallDialect::BRACES, true},
      {"throw new «Error»;", CallDialect::BRACES, true},
      {"x = new ns.inner.«Built»();", CallDialect::BRACES, true},
      {"x = new «ns».inner.Built();", CallDialect::BRACES, false},
      {"renew «Thing»", CallDialect::BRACES, false},
      {"): «Position» {", CallDialect::BRACES, false},
      {"@«SuppressWarnings»(\"unchecked\")", CallDialect::BRACES, false},
      {"list.forEach(this::«apply»);", CallDialect::BRACES, false},
      {"«value»!", CallDialect::BRACES, false},
      {"«maybe»!();", CallDialect::BRACES, true},
      {"«x» != (y)", CallDialect::BRACES, false},
      {"«name»", CallDialect::BRACES, false},
  };
  for (const ShapeCase& c : cases) {
    std::string text = c.text;
    const std::string open_mark = "«";
    const std::string close_mark = "»";
    const size_t open = text.find(open_mark);
    text.erase(open, open_mark.size());
    const size_t close = text.find(close_mark, open);
    text.erase(close, close_mark.size());
    EXPECT_EQ(sb::detail::call_shaped(text, open, close, c.dialect), c.call) << c.text;
  }
}

TEST(CallShape, PositionsCountTheIndexersUnits) {
  // "größe" is 5 UTF-16 units and 7 bytes; "𝒳" is 2 UTF-16 units, 1 code point and 4 bytes.
  const std::string text = "a\nconst größe = 𝒳(f(1));\n";
  const sb::detail::SourceLines utf16(text, sb::detail::PositionUnit::UTF16);
  EXPECT_EQ(utf16.byte_offset(1, 14), text.find("𝒳"));
  EXPECT_EQ(utf16.byte_offset(1, 17), text.find("f(1)"));
  const sb::detail::SourceLines points(text, sb::detail::PositionUnit::CODE_POINTS);
  EXPECT_EQ(points.byte_offset(1, 16), text.find("f(1)"));
  const sb::detail::SourceLines bytes(text, sb::detail::PositionUnit::BYTES);
  EXPECT_EQ(bytes.byte_offset(1, 21), text.find("f(1)"));
  // Past the line's end or the text's, and in the middle of a character: no offset.
  EXPECT_EQ(utf16.byte_offset(0, 5), std::nullopt);
  EXPECT_EQ(utf16.byte_offset(7, 0), std::nullopt);
  EXPECT_EQ(utf16.byte_offset(1, 15), std::nullopt);
}

// A document's stored sites come back sorted, each once; a damaged tail is left out, not misread.
TEST(CallShape, StoredSitesComeBackInOrder) {
  const std::string blob = sb::encode_call_sites({{70000, 3}, {2, 9}, {2, 1}, {70000, 3}});
  EXPECT_EQ(sb::decode_call_sites(blob), (sb::CallSitePositions{{2, 1}, {2, 9}, {70000, 3}}));
  EXPECT_EQ(sb::decode_call_sites(blob.substr(0, blob.size() - 3)), (sb::CallSitePositions{{2, 1}, {2, 9}}));
}

}  // namespace
