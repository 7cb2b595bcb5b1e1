#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace parlivo::test_support {

struct CommandOutput {
  int exit_code = -1;
  std::string output;  ///< standard output and standard error together
};

/// Runs a shell command line built by the test itself (paths quoted with quoted()).
inline CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = ::popen((command_line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    result.output.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

/// A path or text as one single-quoted shell word.
inline std::string quoted(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace parlivo::test_support
