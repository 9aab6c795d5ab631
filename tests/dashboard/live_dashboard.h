#pragma once
// A real `tavrin dashboard --port 0 --no-open` process over a data directory, for black-box tests
// of the JSON API and for the browser tests: started with its own environment, its port read from
// the listening line, stopped with Ctrl-C (SIGINT) when the object goes.
#include <signal.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"

namespace tavrin::dashtest {

namespace fs = std::filesystem;
using json::Json;

inline fs::path build_dir() {
  const char* env = std::getenv("TAVRIN_BUILD_DIR");
  return env && *env ? fs::path(env) : fs::path(TAVRIN_BINARY_DIR);
}

inline fs::path tavrin_program() { return build_dir() / "tavrin"; }

// PATH with the installed tools (zoekt, SCIP indexers) in front.
inline std::string tools_path() {
  const char* path = std::getenv("PATH");
  std::string rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  const auto tools = testing::tools_bin_dir();
  return tools ? tools->string() + ":" + rest : rest;
}

// One HTTP answer: the status and the body, parsed when it is JSON.
struct Answer {
  int status = 0;
  std::string raw;
  Json body;
};

class LiveDashboard {
 public:
  // `env` is laid over the test's own environment; TAVRIN_DATA_DIR is always `data_dir`.
  LiveDashboard(const fs::path& data_dir, const process::Environment& env = {}) {
    process::Environment full = process::current_environment();
    full["PATH"] = tools_path();
    for (const auto& [key, value] : env) full[key] = value;
    full["TAVRIN_DATA_DIR"] = data_dir.string();
    child_ = process::spawn({tavrin_program().string(), "dashboard", "--port", "0", "--no-open"},
                            {.env = full, .new_process_group = true, .stdout_append = out_ / "stdout",
                             .stderr_append = out_ / "stderr"});
    const std::regex line(R"(tavrin dashboard listening on http://127\.0\.0\.1:(\d+) \(Ctrl-C to stop\))");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = read("stdout");
      if (std::regex_search(text, m, line)) {
        port_ = std::stoi(m[1]);
        return;
      }
      if (child_.poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the dashboard did not start; stderr: " << read("stderr");
  }
  ~LiveDashboard() {
    if (!child_.poll()) {
      child_.send_signal(SIGINT);
      if (!child_.wait_for(std::chrono::seconds(10))) child_.kill();
    }
    child_.wait();
  }
  LiveDashboard(const LiveDashboard&) = delete;
  LiveDashboard& operator=(const LiveDashboard&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the dashboard wrote to standard error so far.
  std::string stderr_text() const { return read("stderr"); }

  Answer get(const std::string& target) const { return exchange("GET", target, nullptr); }
  Answer post(const std::string& target, const Json& body) const { return exchange("POST", target, &body); }

 private:
  Answer exchange(const std::string& method, const std::string& target, const Json* body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    httplib::Result r = method == "GET" ? client.Get(target)
                                        : client.Post(target, body->dump(), "application/json");
    Answer answer;
    if (!r) {
      ADD_FAILURE() << method << " " << target << " failed: " << httplib::to_string(r.error());
      return answer;
    }
    answer.status = r->status;
    answer.raw = r->body;
    answer.body = json::try_parse(r->body).value_or(Json());
    return answer;
  }
  std::string read(const std::string& name) const {
    std::error_code ec;
    if (!fs::exists(out_ / name, ec)) return {};
    return testing::read_file(out_ / name);
  }

  testing::TempDir out_{"tavrin-dashboard-out-"};
  process::Child child_;
  int port_ = 0;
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
