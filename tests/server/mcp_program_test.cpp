// The tavrin-mcp program's own arguments, as a user at a terminal meets them: help and version are
// answered without reading standard input, and anything else is refused. Standard input stays open
// and silent for the whole run, as a terminal's does, so a program that read it would never end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/mcp_session.h"
#include "tavrin/common/text.h"

namespace tavrin::servertest {
namespace {

using ::testing::HasSubstr;

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
  bool ended = false;  // within the time limit
};

// Reads one pipe into `into`; false at its end.
bool drain(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

// Runs tavrin-mcp with `args`, standard input on a pipe that is held open and never written.
ProgramRun run_program(const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<std::string> argv_s = {tavrin_mcp().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 200) <= 0) continue;
    if (out_open && fds[0].revents != 0) out_open = drain(out[0], run.out);
    if (err_open && fds[1].revents != 0) err_open = drain(err[0], run.err);
  }
  run.ended = !out_open && !err_open;
  if (!run.ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

TEST(McpProgram, HelpSaysWhatItIsAndHowAClientStartsIt) {
  ASSERT_TRUE(fs::exists(tavrin_mcp())) << tavrin_mcp() << " is not built";
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProgramRun run = run_program({flag});
    ASSERT_TRUE(run.ended) << "tavrin-mcp " << flag << " waited on its standard input";
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, ::testing::StartsWith("usage: tavrin-mcp [--help] [--version]\n"));
    EXPECT_THAT(run.out, HasSubstr("MCP server"));
    EXPECT_THAT(run.out, HasSubstr("standard input and output"));
    // The client entry names this very program.
    EXPECT_THAT(run.out, HasSubstr("\"command\": \"" + fs::canonical(tavrin_mcp()).string() + "\""));
    EXPECT_THAT(run.out, HasSubstr("Connecting an agent"));
  }
}

TEST(McpProgram, VersionAndRefusedArguments) {
  ASSERT_TRUE(fs::exists(tavrin_mcp())) << tavrin_mcp() << " is not built";
  const ProgramRun version = run_program({"--version"});
  ASSERT_TRUE(version.ended);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tavrin-mcp 0.1.0\n");

  // The first argument that is not a help or version request is named.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {{{"--port", "7000"}, "--port"}, {{"serve"}, "serve"}, {{"--help", "extra"}, "extra"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun run = run_program(c.args);
    ASSERT_TRUE(run.ended) << "tavrin-mcp waited on its standard input";
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tavrin-mcp: unrecognized argument " + text::quote_literal(c.named) +
                           " (an MCP client starts tavrin-mcp without arguments; tavrin-mcp --help says how)\n");
  }
}

}  // namespace
}  // namespace tavrin::servertest
