#pragma once
// Runs a piece of a command in this process and collects what it wrote to standard output.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qor::cli::test_support {

template <class F>
auto capture_stdout(F&& run) -> std::pair<decltype(run()), std::string> {
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  auto result = run();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(sink);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
  std::fclose(sink);
  return {std::move(result), std::move(text)};
}

}  // namespace qor::cli::test_support
