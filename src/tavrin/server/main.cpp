#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/server/server.h"

namespace tavrin::server {

namespace {

// The path a client entry should name: this very executable.
std::string own_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "/path/to/build/tavrin-mcp" : exe.string();
}

std::string help_text() {
  return "usage: tavrin-mcp [--help] [--version]\n"
         "\n"
         "tavrin-mcp is tavrin's MCP server: it answers code-navigation and code-search questions about the\n"
         "repositories indexed with `tavrin index`, speaking MCP (JSON-RPC) over standard input and output.\n"
         "It is not run by hand: an MCP client starts it as a stdio server and talks to it. Register it with\n"
         "your client, for instance with this entry (use absolute paths; put the tools directory that\n"
         "./setup.sh printed first on PATH):\n"
         "\n"
         "  {\"mcpServers\": {\"tavrin\": {\n"
         "    \"command\": " + json::Json(own_path()).dump() + ",\n"
         "    \"args\": [],\n"
         "    \"env\": {\"PATH\": \"<tools directory>:/usr/local/bin:/usr/bin:/bin\"}\n"
         "  }}}\n"
         "\n"
         "The README's \"Connecting an agent\" section describes the entry and its settings\n"
         "(TAVRIN_DATA_DIR, TAVRIN_ZOEKT_PORT, TAVRIN_EMBEDDING_MODEL).\n";
}

// Help and version requests are answered here, before any protocol set-up; absent when the server
// is to run. Every other argument is refused: a client starts the server without arguments.
std::optional<int> answer_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::optional<std::string> request;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      if (!request) request = arg;
      continue;
    }
    std::cerr << "tavrin-mcp: unrecognized argument " << text::quote_literal(arg)
              << " (an MCP client starts tavrin-mcp without arguments; tavrin-mcp --help says how)\n"
              << std::flush;
    return 2;
  }
  if (*request == "--version") {
    std::cout << "tavrin-mcp " << SERVER_VERSION << "\n" << std::flush;
  } else {
    std::cout << help_text() << std::flush;
  }
  return 0;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  if (const std::optional<int> status = answer_arguments(args)) return *status;
  // A client that goes away must not kill the server with SIGPIPE; a failed write is handled.
  ::signal(SIGPIPE, SIG_IGN);
  // The protocol gets a private descriptor for the real standard output; descriptor 1 becomes a
  // copy of standard error, so a stray print anywhere in the process cannot corrupt the stream.
  const int protocol_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "tavrin-mcp: cannot set up standard output: %s\n", std::strerror(errno));
    return 1;
  }
  std::unique_ptr<mcp::Server> server = make_server();
  server->serve(STDIN_FILENO, protocol_out);
  ::close(protocol_out);
  return 0;
}

}  // namespace tavrin::server
