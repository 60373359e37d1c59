#pragma once
// One run of quorin_cli: logging, the command line, one command, and the exit status.

#include <string>
#include <vector>

#include "qor-cli/args.hpp"
#include "qor-cli/error.hpp"

namespace qor::cli {

// Runs the handler of the parsed command.
Outcome dispatch(const Command& command);

// The whole program: returns the process's exit status (0 success, 1 command failed, 2 usage error).
int run(const std::vector<std::string>& argv);

}  // namespace qor::cli
