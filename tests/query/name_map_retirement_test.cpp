// A long-lived reader over a repository that is republished again and again: the name maps built
// for each snapshot (SCIP names, their lower-cased twin, declarations without SCIP coverage) are
// kept for the live snapshot only, so resident memory stays flat however often the repository is
// republished.
#include <malloc.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "query/snapshot_fixture.h"
#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/config.h"
#include "tavrin/name_finder.h"
#include "tavrin/query/detail.h"
#include "tavrin/query/query.h"
#include "tavrin/symbols.h"

namespace tavrin::querytest {
namespace {

namespace q = tavrin::query;

// Resident set size of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr int FUNCTIONS = 3000;
const std::string PREFIX = "scip-python python demo 1.0 ";

// A SCIP document defining f0 ... f{n-1} in lib/scip_part.py, so that the SCIP name maps are large.
testing::IndexSpec many_symbols() {
  testing::DocumentSpec doc{.relative_path = "lib/scip_part.py"};
  for (int i = 0; i < FUNCTIONS; ++i) {
    const std::string symbol = PREFIX + "scip_part/function_with_a_long_name_" + std::to_string(i) + "().";
    doc.occurrences.push_back(testing::OccurrenceSpec{
        .range = {i, 4, 8}, .symbol = symbol, .symbol_roles = 1, .enclosing_range = {i, 0, i, 20}});
    doc.symbols.push_back(testing::SymbolSpec{.symbol = symbol});
  }
  return testing::IndexSpec{.documents = {doc}};
}

TEST(NameMapRetirement, RepublicationsUnderQueriesKeepOneMapPerRepository) {
  testing::GitRepo repo;
  std::string source;
  for (int i = 0; i < FUNCTIONS; ++i) source += "def declared_without_scip_" + std::to_string(i) + "():\n    pass\n";
  repo.write("app/plain.py", source);
  std::string scip_part;
  for (int i = 0; i < FUNCTIONS; ++i) scip_part += "def function_with_a_long_name_" + std::to_string(i) + "(): pass\n";
  repo.write("lib/scip_part.py", scip_part);
  repo.add_all();
  repo.commit();
  testing::TempDir data;
  q::QueryService service{tavrin::config::new_connection_cache(data.path())};
  const testing::IndexSpec scip = many_symbols();

  const auto query_everything = [&] {
    // A hit and a miss on each route: SCIP names, declarations without SCIP, the name search.
    EXPECT_FALSE(service.resolve_definition("demo", "function_with_a_long_name_7").definitions.empty());
    EXPECT_FALSE(service.resolve_definition("demo", "declared_without_scip_9").definitions.empty());
    try {
      service.resolve_definition("demo", "nothing_is_called_this");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(name_finder::search_symbols(service.connection("demo").get(), "function_with_a_long_name_12", 5).empty());
  };

  long after_warm_up = 0;
  for (int publication = 1; publication <= 30; ++publication) {
    publish_repo(repo, data.path(), "demo", {.scip = scip});
    query_everything();
    if (publication == 5) {
      ::malloc_trim(0);
      after_warm_up = resident_kib();
    }
    EXPECT_EQ(symbols::detail::name_map_cache_paths().size(), 1u) << "publication " << publication;
    EXPECT_EQ(name_finder::detail::lower_map_cache_paths().size(), 1u) << "publication " << publication;
    EXPECT_EQ(q::detail::syntax_name_map_cache_paths().size(), 1u) << "publication " << publication;
    EXPECT_EQ(q::detail::snapshot_shape_cache_paths(),
              std::vector<std::string>{service.connection("demo")->filename()})
        << "publication " << publication;
  }
  ::malloc_trim(0);
  const long grown = resident_kib() - after_warm_up;
  // Each retained set of maps would be well over a megabyte; 25 of them would show plainly.
  EXPECT_LT(grown, 8 * 1024) << "resident memory grew by " << grown << " KiB over 25 republications";
}

// What a snapshot holds is read once per snapshot file: each publication is answered from its own
// tables and facts, whichever was read before it.
TEST(NameMapRetirement, EachPublicationIsAnsweredFromItsOwnFacts) {
  testing::GitRepo repo;
  repo.write("lib/scip_part.py", "def function_with_a_long_name_1(): pass\n");
  repo.add_all();
  repo.commit();
  testing::TempDir data;
  q::QueryService service{tavrin::config::new_connection_cache(data.path())};
  const std::string name = "function_with_a_long_name_1";
  for (int publication = 1; publication <= 4; ++publication) {
    const bool with_scip = publication % 2 == 0;
    publish_repo(repo, data.path(), "demo", {.scip = with_scip ? std::optional(many_symbols()) : std::nullopt});
    if (with_scip) {
      EXPECT_EQ(service.find_references("demo", name).references.size(), 1u) << "publication " << publication;
      EXPECT_EQ(service.resolve_definition("demo", name).definitions.at(0).source, "scip");
    } else {
      EXPECT_THROW(service.find_references("demo", name), q::CapabilityUnavailableError)
          << "publication " << publication;
      EXPECT_EQ(service.resolve_definition("demo", name).definitions.at(0).source, "tree-sitter");
    }
  }
}

}  // namespace
}  // namespace tavrin::querytest
