#pragma once
// The indexed pair of indexed_pair.h served by one dashboard process on a zoekt port of its own,
// built once for a whole test suite: the set-up the dashboard's API tests share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "dashboard/indexed_pair.h"
#include "dashboard/live_dashboard.h"
#include "search/search_support.h"

namespace tavrin::dashtest {

struct ServedPair {
  ServedPair(std::string_view data_prefix, bool alpha_scip)
      : data(data_prefix),
        pair(data.path(), alpha_scip),
        dashboard(data.path(), {{"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}}) {}
  testing::TempDir data;
  IndexedPair pair;
  LiveDashboard dashboard;
};

// A suite over one ServedPair. The derived suite's SetUpTestSuite calls serve(); each test is
// skipped when the index tools are not installed and fails when the dashboard did not start.
class ServedPairSuite : public ::testing::Test {
 protected:
  static void serve(std::string_view data_prefix, bool alpha_scip) {
    if (testing::index_tools_installed()) served_ = std::make_unique<ServedPair>(data_prefix, alpha_scip);
  }
  static void TearDownTestSuite() { served_.reset(); }
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    ASSERT_TRUE(served_ && served_->dashboard.started());
  }
  static const LiveDashboard& dashboard() { return served_->dashboard; }

 private:
  static inline std::unique_ptr<ServedPair> served_;
};

}  // namespace tavrin::dashtest
