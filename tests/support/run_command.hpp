#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zolmar::testing {

struct CommandRun {
  int status = -1;     // the exit status; -1 when it did not run or exit
  std::string output;  // standard output and error
};

// Runs `command` through the shell and waits for it to end.
inline CommandRun run_command(const std::string& command) {
  CommandRun run;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
      run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

}  // namespace zolmar::testing
