// Runs a program with an exact argument list and captures what it writes, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when the process did not exit normally
};

// Runs `program` with `arguments` (argv[1..]) in `working_directory` (empty: the current one), with stdin
// closed, and waits for it. Its environment is this process's with the "NAME=value" entries of
// `extra_environment` added (an entry for a name already set takes its place).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& working_directory = "",
                          const std::vector<std::string>& extra_environment = {});

// The lines of `text`, each without its line feed; a final line without one is kept as well.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace test_support
