// quorin_cli: records, takes screenshots and inspects recordings from the command line.

#include <string>
#include <vector>

#include "qor-cli/entry.hpp"

int main(int argc, char** argv) { return qor::cli::run(std::vector<std::string>(argv, argv + argc)); }
