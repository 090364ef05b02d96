#pragma once
// Starting external programs with an argument vector (never through a shell).
#include <string>
#include <vector>

#include "common/result.hpp"

namespace voxtrell::process {

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] found through PATH with an empty standard input, captures standard output and
// standard error and waits for the end. Fails only when the program cannot be started.
Result<Output> run(const std::vector<std::string>& argv);

// Starts the program detached (standard streams to /dev/null) and does not wait for it.
Status start_detached(const std::vector<std::string>& argv);

}  // namespace voxtrell::process
