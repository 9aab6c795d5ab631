#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tavrin/server/server.h"

namespace tavrin::server {

int main() {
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
