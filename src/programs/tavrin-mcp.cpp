// tavrin-mcp: the MCP server over standard input and output.
#include <string>
#include <vector>

#include "tavrin/server/server.h"

int main(int argc, char** argv) { return tavrin::server::main(std::vector<std::string>(argv + 1, argv + argc)); }
