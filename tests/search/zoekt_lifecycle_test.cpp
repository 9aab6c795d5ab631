// ZoektLifecycle: settings, the pid file, start-up failures and time-outs with stand-in programs,
// and the real zoekt-webserver started once, reused by another object and another process, and
// stopped by the process that started it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "search/search_support.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/search/search.h"

namespace tavrin::search {
namespace {

using testing::expect_unavailable;

namespace fs = std::filesystem;
using testing::eventually;
using testing::free_port;
using testing::process_exists;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A stand-in server program: /bin/sh running `script` (the server arguments follow as $1...).
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script, "sh"}; }

TEST(ZoektLifecycleSettings, PortFromTheEnvironment) {
  TempDir dir;
  auto port_with = [&](const std::optional<std::string>& value) {
    ScopedEnv env("TAVRIN_ZOEKT_PORT", value);
    return ZoektLifecycle(dir / ".zoekt", dir.path()).port();
  };
  EXPECT_EQ(port_with(std::nullopt), 6070);
  EXPECT_EQ(port_with(""), 6070);
  EXPECT_EQ(port_with("zoekt"), 6070);
  EXPECT_EQ(port_with("70.5"), 6070);
  EXPECT_EQ(port_with(" 7000\n"), 7000);
  EXPECT_EQ(port_with("+7001"), 7001);
  {
    ScopedEnv env("TAVRIN_ZOEKT_PORT", "7000");
    EXPECT_EQ(ZoektLifecycle(dir / ".zoekt", dir.path(), {.port = 0}).port(), 0);
    EXPECT_EQ(ZoektLifecycle(dir / ".zoekt", dir.path(), {.port = 16070}).base_url(), "http://127.0.0.1:16070");
  }
}

TEST(ZoektLifecycleSettings, ProgramAndFiles) {
  TempDir dir;
  {
    ScopedEnv env("TAVRIN_ZOEKT_BIN", std::nullopt);
    const ZoektLifecycle z(dir / ".zoekt", dir.path());
    EXPECT_EQ(z.argv_prefix(), (std::vector<std::string>{"zoekt-webserver"}));
    EXPECT_EQ(z.pidfile(), dir / "zoekt-webserver.pid");
    EXPECT_EQ(z.log_path(), dir / "zoekt-webserver.log");
  }
  {
    ScopedEnv env("TAVRIN_ZOEKT_BIN", "/opt/zoekt web/server");
    EXPECT_EQ(ZoektLifecycle(dir / ".zoekt", dir.path()).argv_prefix(),
              (std::vector<std::string>{"/opt/zoekt web/server"}));
    EXPECT_EQ(ZoektLifecycle(dir / ".zoekt", dir.path(), {.binary = {"wrap", "-x"}}).argv_prefix(),
              (std::vector<std::string>{"wrap", "-x"}));
  }
  {
    ScopedEnv env("TAVRIN_ZOEKT_BIN", "");
    EXPECT_EQ(ZoektLifecycle(dir / ".zoekt", dir.path()).argv_prefix(), (std::vector<std::string>{""}));
  }
  // Construction touches nothing.
  EXPECT_FALSE(fs::exists(dir / "zoekt-webserver.log"));
  EXPECT_FALSE(fs::exists(dir / ".zoekt"));
}

TEST(ZoektLifecyclePidFile, Parsing) {
  TempDir dir;
  const fs::path pidfile = dir / "zoekt-webserver.pid";
  EXPECT_EQ(detail::read_pidfile(pidfile), std::nullopt);
  write_file(pidfile, " 123 \r\n");
  EXPECT_EQ(detail::read_pidfile(pidfile), 123);
  write_file(pidfile, "-5");
  EXPECT_EQ(detail::read_pidfile(pidfile), -5);
  for (const char* bad : {"", "abc", "12 34", "99999999999", "\xff" "12"}) {
    write_file(pidfile, bad);
    EXPECT_EQ(detail::read_pidfile(pidfile), std::nullopt) << bad;
  }
  fs::remove(pidfile);
  fs::create_directory(pidfile);
  EXPECT_THROW(detail::read_pidfile(pidfile), OSError);
}

TEST(ZoektLifecyclePidFile, LogTail) {
  TempDir dir;
  EXPECT_EQ(detail::log_tail(dir / "missing.log"), "");
  write_file(dir / "a.log", "one\r\ntwo\rthree\xff\n");
  EXPECT_EQ(detail::log_tail(dir / "a.log"), "one\ntwo\nthree\xef\xbf\xbd\n");
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "\xc3\xa9";
  write_file(dir / "b.log", "head" + big);
  const std::string tail = detail::log_tail(dir / "b.log");
  EXPECT_EQ(tail, big.substr(big.size() - 4000));
}

TEST(ZoektLifecyclePidFile, StatusWithoutPidFileGivesNothing) {
  TempDir dir;
  const ZoektLifecycle z(dir / ".zoekt", dir.path(), {.port = free_port()});
  EXPECT_EQ(z.base_url_if_running(), std::nullopt);
  // A live pid without a healthy server on the port.
  write_file(dir / "zoekt-webserver.pid", std::to_string(::getpid()));
  EXPECT_EQ(z.base_url_if_running(), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "zoekt-webserver.pid"));
}

TEST(ZoektLifecycleStart, AChildThatExitsAtOnceIsReportedWithTheLogTail) {
  TempDir dir;
  const int port = free_port();
  ZoektLifecycle z(dir / ".zoekt", dir / "data", {.port = port, .binary = sh("echo boom >&2; exit 3")});
  const std::string message = expect_unavailable([&] { z.ensure_running(); });
  const fs::path log = dir / "data" / "zoekt-webserver.log";
  EXPECT_EQ(message, "/bin/sh -c echo boom >&2; exit 3 sh exited immediately with code 3 (port " +
                         std::to_string(port) + "; log: " + log.string() +
                         ")\nzoekt-webserver stderr tail:\nboom\n");
  EXPECT_FALSE(fs::exists(dir / "data" / "zoekt-webserver.pid"));
  // The log is appended to at every start.
  expect_unavailable([&] { z.ensure_running(); });
  EXPECT_EQ(read_file(log), "boom\nboom\n");
}

TEST(ZoektLifecycleStart, AnEmptyLogEndsTheMessageAndASignalGivesANegativeCode) {
  TempDir dir;
  const int port = free_port();
  ZoektLifecycle z(dir / ".zoekt", dir.path(), {.port = port, .binary = sh("kill -9 $$")});
  const std::string message = expect_unavailable([&] { z.ensure_running(); });
  EXPECT_EQ(message, "/bin/sh -c kill -9 $$ sh exited immediately with code -9 (port " + std::to_string(port) +
                         "; log: " + (dir / "zoekt-webserver.log").string() + ")");
}

TEST(ZoektLifecycleStart, AMissingProgramIsAStartError) {
  TempDir dir;
  ZoektLifecycle z(dir / ".zoekt", dir.path(), {.port = free_port(), .binary = {"tavrin-no-such-zoekt-webserver"}});
  EXPECT_THROW(z.ensure_running(), process::ProgramNotFoundError);
  EXPECT_EQ(z.owned_pid(), std::nullopt);
}

TEST(ZoektLifecycleStart, ATimeOutLeavesTheChildOwnedAndStopEndsEveryChild) {
  TempDir dir;
  ZoektLifecycle z(dir / ".zoekt", dir.path(),
                   {.port = free_port(), .binary = sh("exec sleep 60"), .health_timeout_seconds = 0.3});
  EXPECT_EQ(expect_unavailable([&] { z.ensure_running(); }), "/bin/sh -c exec sleep 60 sh did not become healthy within 0.3s");
  const auto first = z.owned_pid();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(process_exists(*first));
  EXPECT_FALSE(fs::exists(dir / "zoekt-webserver.pid"));

  // A second start replaces the handle; the first child is still tracked.
  expect_unavailable([&] { z.ensure_running(); });
  const auto second = z.owned_pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(process_exists(*first));

  z.stop();
  EXPECT_FALSE(process_exists(*first));
  EXPECT_FALSE(process_exists(*second));
  EXPECT_EQ(z.owned_pid(), std::nullopt);
}

TEST(ZoektLifecycleStart, AZeroTimeOutFailsRightAfterTheStart) {
  TempDir dir;
  ZoektLifecycle z(dir / ".zoekt", dir.path(),
                   {.port = free_port(), .binary = sh("exec sleep 60"), .health_timeout_seconds = 0});
  EXPECT_EQ(expect_unavailable([&] { z.ensure_running(); }), "/bin/sh -c exec sleep 60 sh did not become healthy within 0.0s");
  EXPECT_TRUE(z.owned_pid().has_value());
  z.stop();
}

TEST(ZoektLifecycleStart, StopWithNothingOwnedLeavesThePidFile) {
  TempDir dir;
  ZoektLifecycle z(dir / ".zoekt", dir.path(), {.port = free_port()});
  write_file(dir / "zoekt-webserver.pid", "1");
  z.stop();
  z.stop();
  EXPECT_TRUE(fs::exists(dir / "zoekt-webserver.pid"));
}

// --- the real web server ---------------------------------------------------------------------------

class RealZoekt : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::find_tool("zoekt-webserver");
    if (!found) GTEST_SKIP() << testing::tool_missing_message("zoekt-webserver");
    webserver_ = *found;
    fs::create_directories(zoekt_dir());
  }
  fs::path data_dir() const { return dir_.path(); }
  fs::path zoekt_dir() const { return dir_ / ".zoekt"; }
  fs::path pidfile() const { return dir_ / "zoekt-webserver.pid"; }
  ZoektLifecycle make(int port, double timeout = 10.0) {
    return ZoektLifecycle(zoekt_dir(), data_dir(),
                          {.port = port, .binary = {webserver_.string()}, .health_timeout_seconds = timeout});
  }

  TempDir dir_;
  fs::path webserver_;
};

TEST_F(RealZoekt, StartedOnceReusedAndStopped) {
  const int port = free_port();
  ZoektLifecycle z = make(port);
  EXPECT_EQ(z.base_url_if_running(), std::nullopt);
  const std::string url = z.ensure_running();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));
  const auto pid = z.owned_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(read_file(pidfile()), std::to_string(*pid));
  EXPECT_TRUE(detail::is_healthy(url));
  EXPECT_EQ(z.base_url_if_running(), url);

  // A second call and a second object reuse it.
  EXPECT_EQ(z.ensure_running(), url);
  EXPECT_EQ(z.owned_pid(), pid);
  ZoektLifecycle other = make(port);
  EXPECT_EQ(other.ensure_running(), url);
  EXPECT_EQ(other.owned_pid(), std::nullopt);
  other.stop();  // owns nothing: the server stays
  EXPECT_TRUE(detail::is_healthy(url));

  z.stop();
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_FALSE(fs::exists(pidfile()));
  EXPECT_FALSE(detail::is_healthy(url));
  EXPECT_EQ(z.base_url_if_running(), std::nullopt);
  // Its standard error goes to the log (which zoekt leaves empty while it has no shards).
  EXPECT_TRUE(fs::exists(data_dir() / "zoekt-webserver.log"));
}

TEST_F(RealZoekt, APidFileOfAnUnrelatedProcessLeadsToANewServer) {
  const int port = free_port();
  write_file(pidfile(), std::to_string(::getpid()));
  ZoektLifecycle z = make(port);
  z.ensure_running();
  const auto pid = z.owned_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(read_file(pidfile()), std::to_string(*pid));
  z.stop();
  EXPECT_TRUE(process_exists(::getpid()));
}

TEST_F(RealZoekt, AChildThatLosesThePortAdoptsTheSiblingNamedInThePidFile) {
  const int port = free_port();
  ZoektLifecycle first = make(port);
  const std::string url = first.ensure_running();
  const pid_t sibling = *first.owned_pid();
  fs::remove(pidfile());
  // The second object finds no pid file; its child writes the sibling's pid into it and exits.
  ZoektLifecycle second(zoekt_dir(), data_dir(),
                        {.port = port, .binary = sh("printf %s " + std::to_string(sibling) + " > '" +
                                                    pidfile().string() + "'; exit 1")});
  EXPECT_EQ(second.ensure_running(), url);
  EXPECT_EQ(second.owned_pid(), std::nullopt);
  second.stop();
  EXPECT_TRUE(detail::is_healthy(url));
  first.stop();
  EXPECT_FALSE(process_exists(sibling));
}

TEST_F(RealZoekt, AnEarlierServerThatFailedACheckIsStillStoppedAtTheEnd) {
  const int port = free_port();
  ZoektLifecycle z = make(port);
  const std::string url = z.ensure_running();
  const pid_t earlier = *z.owned_pid();
  // Frozen, the server fails the health probe: a second server is started, cannot take the port and
  // exits, and the pid file names no healthy sibling.
  ::kill(earlier, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the remembered health answer
  const std::string message = expect_unavailable([&] { z.ensure_running(); });
  EXPECT_NE(message.find("exited immediately with code"), std::string::npos) << message;
  ::kill(earlier, SIGCONT);
  EXPECT_TRUE(eventually([&] { return detail::is_healthy(url); }));
  z.stop();
  EXPECT_FALSE(process_exists(earlier));
  EXPECT_FALSE(fs::exists(pidfile()));
}

// A port that another program listens on: the message names the port and the setting that moves
// the server, with zoekt's own line of this start, not the log of every earlier start.
TEST_F(RealZoekt, APortInUseIsNamedWithTheSettingThatChangesIt) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  const fs::path log = data_dir() / "zoekt-webserver.log";
  write_file(log, std::string(3000, 'x') + "\nan earlier start's last words\n");

  ZoektLifecycle z = make(port);
  const std::string message = expect_unavailable([&] { z.ensure_running(); });
  ::close(busy);
  const std::string head = webserver_.string() + " exited immediately with code 1 (port " + std::to_string(port) +
                           "; log: " + log.string() + "): port " + std::to_string(port) +
                           " on 127.0.0.1 is already in use \u2014 set TAVRIN_ZOEKT_PORT to a free port\n";
  EXPECT_EQ(message.substr(0, head.size()), head) << message;
  const std::string cause = message.substr(std::min(head.size(), message.size()));
  EXPECT_TRUE(cause.starts_with("zoekt-webserver: ")) << cause;
  EXPECT_NE(cause.find("127.0.0.1:" + std::to_string(port) + ": bind: address already in use"), std::string::npos)
      << cause;
  EXPECT_EQ(cause.find('\n'), std::string::npos) << cause;  // one line
  EXPECT_EQ(message.find("earlier start"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(pidfile()));
}

// Processes that need the server at the same moment start one between them: one starts it, the
// others wait for it and reuse it, and the pid file names the live one.
TEST_F(RealZoekt, ProcessesStartingAtOnceShareOneServer) {
  constexpr int PROCESSES = 3;
  for (int round = 0; round < 3; ++round) {
    const int port = free_port();
    int go[2], done[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < PROCESSES; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        ::close(done[1]);
        ::close(report[0]);
        char c;
        int code = ::read(go[0], &c, 1) == 0 ? 0 : 3;  // all start when the test closes the pipe
        std::string line = "error\n";
        try {
          ZoektLifecycle z = make(port);
          z.ensure_running();
          line = std::to_string(z.owned_pid().value_or(0)) + "\n";
        } catch (const std::exception& e) {
          line = std::string("error ") + e.what() + "\n";
        }
        if (::write(report[1], line.data(), line.size()) < 0) code = 2;
        if (::read(done[0], &c, 1) < 0) code = 3;
        std::exit(code);  // the starter's exit hook stops the server
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(report[1]);
    ::close(go[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
      if (std::count(text.begin(), text.end(), '\n') == PROCESSES) break;
    }
    ::close(report[0]);
    std::vector<pid_t> started;
    for (const std::string& line : text::splitlines(text)) {
      ASSERT_FALSE(line.starts_with("error")) << line;
      if (line != "0") started.push_back(std::stoi(line));
    }
    ASSERT_EQ(started.size(), 1u) << text;
    EXPECT_EQ(read_file(pidfile()), std::to_string(started[0]));
    EXPECT_TRUE(process_exists(started[0]));
    ::close(done[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(eventually([&] { return !process_exists(started[0]); }));
  }
}

// After its server was killed, recover() reaps it and starts another at once, although the killed
// one was seen healthy a moment ago.
TEST_F(RealZoekt, RecoverReapsAKilledServerAndStartsAnother) {
  const int port = free_port();
  ZoektLifecycle z = make(port);
  const std::string url = z.ensure_running();
  const pid_t killed = *z.owned_pid();
  ::kill(killed, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !detail::is_healthy(url); }));
  EXPECT_EQ(z.recover(), url);
  const pid_t replacement = *z.owned_pid();
  EXPECT_NE(replacement, killed);
  // It may still have been on its way out a moment ago; the next call reaps it at the latest.
  EXPECT_TRUE(eventually([&] {
    z.ensure_running();
    return !fs::exists("/proc/" + std::to_string(killed));
  })) << "the killed server is left a zombie";
  EXPECT_EQ(read_file(pidfile()), std::to_string(replacement));
  EXPECT_TRUE(detail::is_healthy(url));
  z.stop();
}

// `kill -9` of the process that started the server: its exit hook never runs, yet the server goes
// with it, although the thread that started it had ended long before. A process that used that
// server starts a new one when it next needs one.
TEST_F(RealZoekt, AKilledStarterTakesItsServerWithIt) {
  const int port = free_port();
  int from_child[2];
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(from_child[0]);
    std::string line = "0\n";
    ZoektLifecycle z = make(port);
    std::thread([&] {
      try {
        z.ensure_running();
        line = std::to_string(z.owned_pid().value_or(0)) + "\n";
      } catch (...) {
      }
    }).join();
    if (::write(from_child[1], line.data(), line.size()) < 0) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(from_child[1]);
  std::string line;
  char c;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(from_child[0]);
  const pid_t server = line.empty() ? 0 : std::stoi(line);
  if (server <= 0) {
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    FAIL() << "the starting process failed";
  }

  ZoektLifecycle here = make(port);
  const std::string url = here.ensure_running();
  EXPECT_EQ(here.owned_pid(), std::nullopt);
  EXPECT_TRUE(detail::is_healthy(url));  // the end of the starting thread did not end it
  ::kill(starter, SIGKILL);
  ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
  EXPECT_TRUE(eventually([&] { return !process::pid_running(server); })) << "the server outlived its killed starter";
  EXPECT_EQ(here.base_url_if_running(), std::nullopt);

  EXPECT_EQ(here.ensure_running(), url);
  const std::optional<pid_t> replacement = here.owned_pid();
  ASSERT_TRUE(replacement.has_value());
  EXPECT_NE(*replacement, server);
  here.stop();
  EXPECT_FALSE(process::pid_running(*replacement));
}

// The server is started by another process, reused here, and gone once that process has exited.
TEST_F(RealZoekt, SharedAcrossProcessesAndStoppedWhenTheStarterExits) {
  const int port = free_port();
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    int code = 0;
    try {
      ZoektLifecycle z = make(port);
      z.ensure_running();
      const std::string pid = std::to_string(*z.owned_pid()) + "\n";
      if (::write(from_child[1], pid.data(), pid.size()) < 0) code = 2;
    } catch (...) {
      code = 1;
    }
    char go;
    if (::read(to_child[0], &go, 1) < 0) code = 3;
    std::exit(code);  // a normal exit: the exit hook stops the server
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  char c;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(from_child[0]);
  ASSERT_FALSE(line.empty()) << "the starting process failed";
  const pid_t server = std::stoi(line);

  ZoektLifecycle here = make(port);
  const std::string url = here.ensure_running();
  EXPECT_EQ(here.owned_pid(), std::nullopt);  // reused, not started
  EXPECT_EQ(read_file(pidfile()), std::to_string(server));
  EXPECT_EQ(here.base_url_if_running(), url);

  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(eventually([&] { return !process_exists(server); }));
  EXPECT_FALSE(fs::exists(pidfile()));
  EXPECT_FALSE(detail::is_healthy(url));
  EXPECT_EQ(here.base_url_if_running(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::search
