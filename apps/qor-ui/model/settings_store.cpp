#include "qor-ui/model/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "qor-core/handle.hpp"

namespace qor::ui::settings::store {

namespace fs = std::filesystem;

core::Result<std::string> read_file(const fs::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::EngineError::io_errno(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::EngineError::io_errno(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

core::Status create_parent_folders(const fs::path& file) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return core::fail(core::EngineError::io_errno(ec.value()));
  }
  return {};
}

core::Result<std::optional<fs::path>> keep_aside(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return core::fail(core::EngineError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::optional<fs::path>{};
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = file;
    aside += n == 1 ? std::string(".bad") : fmt::format(".bad-{}", n);
    // Never over a file kept aside before.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return std::optional(aside);
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return core::fail(core::EngineError::io_errno(errno));
    // A file system that cannot promise that: link, which never replaces, then let the old name go.
    if (::link(file.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return core::fail(core::EngineError::io_errno(errno));
    }
    if (::unlink(file.c_str()) != 0) return core::fail(core::EngineError::io_errno(errno));
    return std::optional(aside);
  }
  return core::fail(core::EngineError::io_errno(EEXIST));
}

core::Status replace_file(const fs::path& file, std::string_view bytes) {
  // The new content goes to a file of this process beside the target and replaces it only when it
  // is complete on disk, so a crash mid-save leaves the previous settings intact.
  fs::path temp = file;
  temp += fmt::format(".{}.tmp", ::getpid());
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return core::fail(core::EngineError::io_errno(errno));
  auto written = core::write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  if (written && ::close(fd.release()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  if (!written) {
    fd.reset();
    ::unlink(temp.c_str());
  }
  return written;
}

}  // namespace qor::ui::settings::store
