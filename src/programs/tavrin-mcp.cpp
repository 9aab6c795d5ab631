// tavrin-mcp: the MCP server over standard input and output.
#include "tavrin/server/server.h"

int main() { return tavrin::server::main(); }
