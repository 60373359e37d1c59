#include "qor-core/output_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "qor-core/text.hpp"

namespace qor::core::output_target {

namespace {

std::string_view kind_text(mode_t mode) {
  if (S_ISCHR(mode)) return "字元裝置";
  if (S_ISBLK(mode)) return "區塊裝置";
  if (S_ISFIFO(mode)) return "具名管道（FIFO）";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISDIR(mode)) return "資料夾";
  return "特殊檔案";
}

std::string shown(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

EngineError cannot_check(const std::filesystem::path& path, int err) {
  char buf[256];
  return EngineError::other(
      fmt::format("無法確認輸出路徑 {}：{} (os error {})", shown(path), strerror_r(err, buf, sizeof buf), err));
}

// What is at `path` once links are followed: nullopt when nothing is.
Result<std::optional<mode_t>> mode_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode);
  const int err = errno;
  // A dangling link or a missing name: writing there makes a new file.
  if (err == ENOENT) return std::optional<mode_t>();
  return fail(cannot_check(path, err));
}

// More links than this in a row is a loop, as the system itself counts.
constexpr int kMaxLinks = 40;

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid};
}

EngineError moved_meanwhile(const std::filesystem::path& path) {
  return EngineError::io(fmt::format("{} 在寫入期間被換成了別的檔案，沒有取代它", shown(path)));
}

// " (a link to …)" when `path` is a link, so the user sees why a harmless-looking name is refused.
std::string link_note(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return {};
  const auto to = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("（它是一個連結）") : fmt::format("（它是連到 {} 的連結）", shown(to));
}

}  // namespace

Result<Resolved> resolve_file(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto folder = check_folder(parent); !folder) return fail(folder.error());
  }
  std::filesystem::path at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // A missing name, or a link to one: the new file is made where the link points.
      if (errno == ENOENT) return Resolved{at, std::nullopt};
      return fail(cannot_check(at, errno));
    }
    if (S_ISREG(st.st_mode)) return Resolved{at, identity_of(st)};
    if (!S_ISLNK(st.st_mode)) {
      return fail(EngineError::other(fmt::format("輸出路徑 {} 是{}{}，不是一般檔案：不會寫入、取代或刪除它，請改用別的檔名",
                                                 shown(path), kind_text(st.st_mode), link_note(path))));
    }
    std::error_code ec;
    const auto to = std::filesystem::read_symlink(at, ec);
    if (ec) return fail(cannot_check(at, ec.value()));
    at = to.is_absolute() || at.parent_path().empty() ? to : at.parent_path() / to;
  }
  return fail(cannot_check(path, ELOOP));
}

Status check_file(const std::filesystem::path& path) {
  auto resolved = resolve_file(path);
  if (!resolved) return fail(resolved.error());
  return {};
}

Status take_over_access(int fd, const FileIdentity& old) {
  // Only root may give a file to another user, and a user only to a group of theirs: what cannot be
  // kept is left as the system made it.
  if (::fchown(fd, old.owner, old.group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.group);
  // The permission bits only: a set-user-ID bit on content just written is nobody's intent.
  const mode_t wanted = old.mode & 0777;
  if (::fchmod(fd, wanted) == 0) return {};
  const int err = errno;
  // A file system that keeps no modes of its own is fine as long as the new file lets no one in whom
  // the old one kept out.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~wanted) == 0) return {};
  return fail(EngineError::io_errno(err));
}

Status rename_into_place(const std::filesystem::path& from, const Resolved& to) {
  struct stat st {};
  if (::lstat(to.path.c_str(), &st) == 0) {
    if (!to.existing || st.st_dev != to.existing->device || st.st_ino != to.existing->inode)
      return fail(moved_meanwhile(to.path));
    if (::rename(from.c_str(), to.path.c_str()) != 0) return fail(EngineError::io_errno(errno));
    return {};
  }
  if (errno != ENOENT) return fail(EngineError::io_errno(errno));
  // A free place must still be free when the file arrives.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.path.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return fail(moved_meanwhile(to.path));
  // A file system without that guarantee: the place was looked at just before.
  if (errno != EINVAL && errno != ENOSYS) return fail(EngineError::io_errno(errno));
  if (::rename(from.c_str(), to.path.c_str()) != 0) return fail(EngineError::io_errno(errno));
  return {};
}

Status check_folder(const std::filesystem::path& folder) {
  auto mode = mode_at(folder);
  if (!mode) return fail(mode.error());
  if (!*mode || S_ISDIR(**mode)) return {};
  const std::string_view kind = S_ISREG(**mode) ? "一般檔案" : kind_text(**mode);
  return fail(EngineError::other(
      fmt::format("輸出資料夾 {} 是{}{}，不是資料夾：不會在裡面寫入檔案，請改選別的資料夾", shown(folder), kind, link_note(folder))));
}

}  // namespace qor::core::output_target
