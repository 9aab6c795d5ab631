// The `tavrin` command line: index, list, status, reindex, forget and watch repositories.
#include <string>
#include <vector>

#include "tavrin/conductor/cli.h"

int main(int argc, char** argv) {
  tavrin::conductor::main(std::vector<std::string>(argv + 1, argv + argc));
}
