#pragma once
// The MCP server process (program tavrin-mcp): the tool table and the entry that serves MCP over
// standard input and output. The tool functions themselves are plain functions (navigation_tools.h,
// status_tools.h) that the dashboard calls directly.
#include <memory>
#include <string>
#include <vector>

#include "tavrin/server/mcp.h"

namespace tavrin::server {

// The server name clients see.
inline const std::string SERVER_NAME = "tavrin";
inline const std::string SERVER_VERSION = "0.1.0";

// With this variable set to "1", the table ends with the test-only tool testSleep (`ms` integer:
// sleeps that long and answers {"slept": ms}), which tests use to hold calls in flight.
inline const char* const TEST_TOOLS_ENV = "TAVRIN_MCP_TEST_TOOLS";

// Every tool in registration order.
std::vector<mcp::Tool> tool_table();

// The MCP server named "tavrin" with the tool table registered.
std::unique_ptr<mcp::Server> make_server();

// The program's entry, given its arguments without the program name. With none, serves MCP on
// standard input and output until the client closes its end and returns 0; standard output then
// carries protocol messages only (anything else that writes to file descriptor 1 lands on standard
// error). `--help` (`-h`) and `--version` print their text and return 0 without reading standard
// input; any other argument is refused on standard error with 2.
int main(const std::vector<std::string>& args = {});

}  // namespace tavrin::server
