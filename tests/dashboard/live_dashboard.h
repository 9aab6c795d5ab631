#pragma once
// The dashboard process of dashboard_support.h with an environment of the test's choosing (a zoekt
// port of its own, a PATH without the tools, a zoekt program that does not exist), and JSON requests
// to it: each answer's status, raw body and parsed body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/dashboard_support.h"
#include "search/search_support.h"
#include "support/scoped_env.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"

namespace tavrin::dashtest {

inline fs::path build_dir() { return clitest::tavrin_binary().parent_path(); }

// One HTTP answer: the status and the body, parsed when it is JSON.
struct Answer {
  int status = 0;
  std::string raw;
  Json body;
};

class LiveDashboard {
 public:
  // `env` is laid over the environment the dashboard would get anyway (the test's own, the data
  // directory, the tools first on PATH).
  explicit LiveDashboard(const fs::path& data_dir, const process::Environment& env = {}) {
    testing::ScopedEnv overlay;
    for (const auto& [key, value] : env) overlay.set(key, value);
    // A PATH given here is used as it is, without the tools in front.
    const bool with_tools = env.count("PATH") == 0;
    try {
      process_ = std::make_unique<DashboardProcess>(data_dir, std::vector<std::string>{"--port", "0", "--no-open"},
                                                    clitest::tavrin_binary(), with_tools);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  bool started() const { return process_ && process_->port() > 0; }
  int port() const { return process_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string stderr_text() const { return process_ ? process_->stderr_text() : ""; }

  Answer get(const std::string& target) const { return exchange(dashtest::get(target)); }
  Answer post(const std::string& target, const Json& body) const {
    return exchange(dashtest::post(target, body.dump()));
  }

 private:
  Answer exchange(const std::string& request) const {
    Answer answer;
    try {
      Client client(port());
      const Response r = client.request(request);
      answer.status = r.status;
      answer.raw = r.body;
      answer.body = json::try_parse(r.body).value_or(Json());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "request failed: " << e.what();
    }
    return answer;
  }

  std::unique_ptr<DashboardProcess> process_;
};

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& item : object.items()) keys.push_back(item.key());
  }
  return keys;
}

}  // namespace tavrin::dashtest
