// Declaration rule for SQL.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleSql, Cases) {
  const std::vector<RuleCase> cases = {
      {"CREATE TABLE orders (id INT PRIMARY KEY, total NUMERIC);\n", {"TYPE orders"}},
      // A schema part is dropped: no prefix, no qualification.
      {"CREATE TABLE sales.orders (id INT);\n", {"TYPE orders"}},
      {"CREATE TABLE orders (id INT);\nCREATE TABLE sales.orders (id INT);\n", {"TYPE orders", "TYPE orders"}},
      {"CREATE TABLE IF NOT EXISTS audit_log (id INT);\n", {"TYPE audit_log"}},
      {"CREATE VIEW recent AS SELECT * FROM orders;\n", {"TYPE recent"}},
      {"CREATE OR REPLACE VIEW recent AS SELECT 1;\n", {"TYPE recent"}},
      {"CREATE MATERIALIZED VIEW totals AS SELECT sum(total) FROM orders;\n", {"TYPE totals"}},
      {"CREATE TYPE mood AS ENUM ('sad', 'ok');\n", {"TYPE mood"}},
      // Functions are TYPE too; their arguments and bodies declare nothing.
      {"CREATE FUNCTION add_one(a INT) RETURNS INT AS $$ SELECT a + 1 $$ LANGUAGE sql;\n", {"TYPE add_one"}},
      // A schema is a TYPE and no header: later tables are not qualified by it.
      {"CREATE SCHEMA sales;\nCREATE TABLE sales.items (id INT);\nCREATE TABLE loose (id INT);\n",
       {"TYPE sales", "TYPE items", "TYPE loose"}},
      // Quoted names keep their quotes; no case folding.
      {"CREATE TABLE \"Order Items\" (id INT);\n", {"TYPE \"Order Items\""}},
      {"CREATE TABLE MixedCase (id INT);\n", {"TYPE MixedCase"}},
      // Other statements declare nothing.
      {"CREATE INDEX idx_total ON orders (total);\n", {}},
      {"ALTER TABLE orders ADD COLUMN note TEXT;\nDROP TABLE orders;\nINSERT INTO orders VALUES (1);\n"
       "SELECT * FROM orders;\n",
       {}},
      // Incomplete statements: without an object reference the grammar gives up on the statement
      // (an ERROR node); where it finishes the reference with an empty name, nothing is declared.
      {"CREATE TABLE;\n", {}},
      {"CREATE TYPE;\n", {}},
      {"CREATE TABLE (id INT);\n", {}},
      {"CREATE FUNCTION () RETURNS INT AS $$ SELECT 1 $$ LANGUAGE sql;\n", {}},
      {"CREATE TABLE kept (id INT);\nCREATE TABLE;\n", {"TYPE kept"}},
      {"", {}},
  };
  testing::run_cases("sql", "m.sql", cases);
}

TEST(RuleSql, SameNameTablesDifferOnlyByIdentifier) {
  ParserPool pool;
  const std::string source = "CREATE TABLE orders (id INT);\nCREATE TABLE sales.orders (id INT);\n";
  ParsedSyntax r = extract_file("s.sql", source, "sql", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].qualified_name, r.symbols[1].qualified_name);
  EXPECT_NE(r.symbols[0].symbol, r.symbols[1].symbol);
  // The second selection is the name after the schema.
  const auto second = static_cast<int64_t>(source.rfind("orders"));
  EXPECT_EQ(r.symbols[1].selection, (Span{second, second + 6, 1, 19, 1, 25}));
  EXPECT_EQ(r.symbols[1].declaration.start_byte, static_cast<int64_t>(source.find("CREATE", 1)));
  EXPECT_FALSE(r.symbols[1].parent_symbol.has_value());
}

}  // namespace
}  // namespace tavrin::syntax
