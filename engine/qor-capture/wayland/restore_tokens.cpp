/*
 * Keeps one screen-cast restore token per kind of source in its own small file. default_folder
 * picks the place from the environment, file_of maps a kind to a path, and load and save both go
 * through file_of, so they agree on the name. The object holds only the folder path: each call
 * goes to the disk again, and save writes a temporary file that it renames over the old token.
 */
#include "qor-capture/wayland/restore_tokens.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qor-core/handle.hpp"

namespace qor::capture::restore_tokens {

namespace {

// A variable that is set but empty counts as unset, so an empty XDG_STATE_HOME falls through to
// HOME.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

TokenStore::TokenStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> TokenStore::default_folder() {
  // A relative XDG_STATE_HOME is invalid and is ignored, as for the other XDG folders.
  if (auto state = env("XDG_STATE_HOME"); state && std::filesystem::path(*state).is_absolute()) {
    return std::filesystem::path(*state) / "Quorin";
  }
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "state" / "Quorin";
  return std::nullopt;
}

std::filesystem::path TokenStore::file_of(core::PortalTarget::Kind kind) const {
  return folder_ / (kind == core::PortalTarget::Kind::Window ? "screencast-window.token" : "screencast-monitor.token");
}

std::string TokenStore::load(core::PortalTarget::Kind kind) const {
  std::ifstream in(file_of(kind), std::ios::binary);
  if (!in) return {};
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

core::Status TokenStore::save(core::PortalTarget::Kind kind, std::string_view token) const {
  const auto target = file_of(kind);
  std::error_code ec;
  if (token.empty()) {
    // Removing a file that is not there sets no error, so clearing an absent token succeeds.
    std::filesystem::remove(target, ec);
    if (ec) return core::fail(core::EngineError::io_errno(ec.value()));
    return {};
  }
  // A token opens the screen without asking: the folder and the file are the owner's alone.
  if (!std::filesystem::exists(folder_, ec)) {
    std::filesystem::create_directories(folder_, ec);
    if (ec) return core::fail(core::EngineError::io_errno(ec.value()));
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  }
  // The temporary file sits in the token folder itself because rename replaces a file in one step
  // only within one filesystem.
  std::string temp = (folder_ / ".screencast-token-XXXXXX").string();
  // mkstemp makes the file with mode 0600 whatever the umask.
  core::UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return core::fail(core::EngineError::io_errno(errno));
  auto written = core::write_all(fd.get(), token);
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file. Each step runs only if the earlier ones succeeded, so the first error
  // is the one returned.
  if (written && ::fsync(fd.get()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  fd.reset();
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace qor::capture::restore_tokens
