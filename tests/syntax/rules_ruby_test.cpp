// Declaration rule for Ruby.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleRuby, Cases) {
  const std::vector<RuleCase> cases = {
      // Instance and singleton methods both nest under the class.
      {"class Foo\n  def bar; end\n  def self.build; end\nend\n",
       {"TYPE Foo", "METHOD Foo.bar < Foo", "METHOD Foo.build < Foo"}},
      // A method defined on another object is still the class's.
      {"class Foo\n  def obj.hook; end\nend\n", {"TYPE Foo", "METHOD Foo.hook < Foo"}},
      // The singleton class block declares nothing; its methods belong to the class.
      {"class Foo\n  class << self\n    def configure; end\n  end\nend\n", {"TYPE Foo", "METHOD Foo.configure < Foo"}},
      // A module is a TYPE like a class.
      {"module Util\n  def self.helper; end\n  def mixin; end\nend\n",
       {"TYPE Util", "METHOD Util.helper < Util", "METHOD Util.mixin < Util"}},
      {"module Outer\n  class Inner < Base\n    def run; end\n  end\nend\n",
       {"TYPE Outer", "TYPE Outer.Inner < Outer", "METHOD Outer.Inner.run < Outer.Inner"}},
      // Scoped names: the outermost scope becomes the prefix, spelled as written; no declaration
      // stands for the scope.
      {"class A::B\n  def m; end\nend\n", {"TYPE A.B", "METHOD A.B.m < A.B"}},
      {"class A::B::C; end\n", {"TYPE A::B.C"}},
      {"module M\n  class A::B; end\nend\n", {"TYPE M", "TYPE M.A.B < M"}},
      {"module X::Y; end\n", {"TYPE X.Y"}},
      {"class ::Top; end\n", {"TYPE Top"}},
      // Aliases are named by the new name.
      {"class Foo\n  alias new_name old_name\nend\n", {"TYPE Foo", "METHOD Foo.new_name < Foo"}},
      {"alias :fresh :stale\n", {"METHOD :fresh"}},
      // Lambda literals bound to a plain name; nothing else bound to a name counts.
      {"f = ->(x) { x }\n", {"METHOD f"}},
      {"g = -> { 1 }\n", {"METHOD g"}},
      {"F = ->(x) { x }\n", {}},
      {"h = lambda { |x| x }\n", {}},
      {"k = proc { 1 }\n", {}},
      {"@f = -> { 1 }\n@@g = -> { 1 }\n$h = -> { 1 }\n", {}},
      {"self.f = -> { 1 }\n", {}},
      {"a, b = -> { 1 }, 2\n", {}},
      {"x = 1\n", {}},
      {"def outer\n  inner = ->(y) { y }\nend\n", {"METHOD outer", "METHOD outer.inner < outer"}},
      // Constants, attribute macros, includes and requires declare nothing.
      {"require 'set'\nclass C\n  include Comparable\n  attr_accessor :name\n  LIMIT = 3\nend\n", {"TYPE C"}},
      // A class whose name is broken (here a missing constant after the separator) is lost; its
      // body is walked in the enclosing context.
      {"module M\n  class Foo::1\n    def m; end\n  end\nend\n", {"TYPE M", "METHOD M.m < M"}},
      {"class ::1\n  def m; end\nend\n", {"METHOD m"}},
      // A lower-case class name is an error node: the class is lost, its method is still found.
      {"class foo\n  def m; end\nend\n", {"METHOD m"}},
      {"", {}},
  };
  testing::run_cases("ruby", "m.rb", cases);
}

TEST(RuleRuby, ScopedNameSpans) {
  ParserPool pool;
  const std::string source = "module M\n  class A::B::C\n  end\nend\n";
  ParsedSyntax r = extract_file("s.rb", source, "ruby", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 2u);
  const SyntaxSymbol& c = r.symbols[1];
  EXPECT_EQ(c.name, "C");
  EXPECT_EQ(c.qualified_name, "M.A::B.C");
  // The parent is the enclosing module, not the scope.
  EXPECT_EQ(c.parent_symbol, r.symbols[0].symbol);
  // Selection: the leaf only; declaration: the whole class.
  const auto leaf = static_cast<int64_t>(source.find("C\n"));
  EXPECT_EQ(c.selection, (Span{leaf, leaf + 1, 1, 14, 1, 15}));
  EXPECT_EQ(c.declaration.start_byte, static_cast<int64_t>(source.find("class")));
  EXPECT_EQ(c.declaration.end_byte, static_cast<int64_t>(source.find("end\nend") + 3));
}

}  // namespace
}  // namespace tavrin::syntax
