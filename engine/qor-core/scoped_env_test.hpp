#pragma once
// Environment variables set for the length of one test and put back afterwards.

#include <cstdlib>
#include <optional>
#include <string>

namespace qor::core::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for none.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value) ::setenv(name_, value, 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qor::core::testing
