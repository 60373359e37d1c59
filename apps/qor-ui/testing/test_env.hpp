#pragma once
// Test helpers of the desktop program's modules: environment variables set for one test.

#include <cstdlib>
#include <optional>
#include <string>

namespace qor::ui::testing {

// Sets (or, with nullopt, unsets) an environment variable and restores the old value when it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qor::ui::testing
