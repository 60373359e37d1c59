#include "qor-core/output_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

std::size_t name_bytes(const std::filesystem::path& path) { return path.filename().native().size(); }

EngineError cannot_check(const std::filesystem::path& path, int err) {
  if (err == ENAMETOOLONG && name_bytes(path) > name_limit(path.parent_path())) {
    return EngineError::other(fmt::format("輸出路徑 {} 的檔名太長：有 {} 位元組，這個資料夾的檔名最多 {} 位元組；請用較短的檔名",
                                          shown(path), name_bytes(path), name_limit(path.parent_path())));
  }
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

std::string shown(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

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
  struct stat made {};
  if (::fstat(fd, &made) != 0) return fail(EngineError::io_errno(errno));
  // The permission bits only: a set-user-ID bit on content just written is nobody's intent.
  const mode_t owner = (old.mode >> 6) & 07;
  mode_t group = (old.mode >> 3) & 07;
  mode_t others = old.mode & 07;
  // A group that could not be kept is another set of people: each of them had the old group's rights
  // or everyone else's, so it gets what both allowed.
  if (made.st_gid != old.group) group &= others;
  // The old owner, when the file is no longer theirs, is in the new group or among the others.
  if (made.st_uid != old.owner) {
    group &= owner;
    others &= owner;
  }
  const mode_t wanted = (owner << 6) | (group << 3) | others;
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

EngineError cannot_create(const std::filesystem::path& file, int err) {
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::error_code ec;
  const auto whole = std::filesystem::absolute(folder, ec).lexically_normal();
  const auto named = shown(ec ? folder : whole);
  return EngineError::folder(FolderFailure::CannotCreateIn, named, err,
                             fmt::format("無法在資料夾 {} 裡建立檔案：{}", named, EngineError::io_errno(err).detail()));
}

Status make_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) return {};
  // The first folder on the way that is missing is the one that could not be made.
  std::filesystem::path missing = folder;
  while (missing.has_parent_path() && missing.parent_path() != missing &&
         !std::filesystem::exists(missing.parent_path()))
    missing = missing.parent_path();
  const auto named = shown(missing);
  return fail(EngineError::folder(FolderFailure::CannotMake, named, ec.value(),
                                  fmt::format("無法建立資料夾 {}：{}", named, EngineError::io_errno(ec.value()).detail())));
}

Status check_folder(const std::filesystem::path& folder) {
  auto mode = mode_at(folder);
  if (!mode) return fail(mode.error());
  if (!*mode || S_ISDIR(**mode)) return {};
  const std::string_view kind = S_ISREG(**mode) ? "一般檔案" : kind_text(**mode);
  return fail(EngineError::other(
      fmt::format("輸出資料夾 {} 是{}{}，不是資料夾：不會在裡面寫入檔案，請改選別的資料夾", shown(folder), kind, link_note(folder))));
}

namespace {

constexpr std::size_t kNameMax = 255;
// The code of `open_regular`'s refusal of anything that is no regular file.
constexpr int kNotAFile = EEXIST;
// The code of `not_yours`.
constexpr int kNotYours = EPERM;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The length of the longest start of `text` within `room` bytes that ends between two characters.
std::size_t character_boundary(std::string_view text, std::size_t room) {
  if (room >= text.size()) return text.size();
  while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
  return room;
}

}  // namespace

Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags) {
  const auto not_a_file = [&] { return EngineError::other(fmt::format("{} 不是一般檔案", shown(path)), kNotAFile); };
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return fail(EngineError::io_errno(errno));
  if (!S_ISREG(before.st_mode)) return fail(not_a_file());
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(EngineError::io_errno(errno));
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return fail(EngineError::io_errno(errno));
  // What was looked at may have been swapped meanwhile.
  if (!S_ISREG(now.st_mode) || now.st_dev != before.st_dev || now.st_ino != before.st_ino) return fail(not_a_file());
  return fd;
}

EngineError not_yours(const std::filesystem::path& path, uid_t owner) {
  return EngineError::other(fmt::format("{} 是另一個使用者（uid {}）的檔案，不是這個使用者的錄製留下的：沒有使用或改動它",
                                        shown(path), owner),
                            kNotYours);
}

bool is_not_a_file(const EngineError& error) {
  return error.kind() == ErrorKind::Other && (error.code() == kNotAFile || error.code() == kNotYours);
}

bool is_not_yours(const EngineError& error) { return error.kind() == ErrorKind::Other && error.code() == kNotYours; }

std::size_t name_limit(const std::filesystem::path& folder) {
  struct statvfs fs {};
  const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  if (::statvfs(at.c_str(), &fs) != 0 || fs.f_namemax == 0) return kNameMax;
  return std::min<std::size_t>(fs.f_namemax, kNameMax);
}

std::optional<std::string> name_beside(std::string_view stem, std::string_view marker, std::string_view extension,
                                       std::size_t limit) {
  if (stem.size() + marker.size() + extension.size() <= limit) {
    return fmt::format("{}{}{}", stem, marker, extension);
  }
  const std::size_t fixed = 1 + 16 + marker.size() + extension.size();
  if (fixed > limit) return std::nullopt;
  const std::size_t kept = character_boundary(stem, limit - fixed);
  return fmt::format("{}~{:016x}{}{}", stem.substr(0, kept), fnv1a(stem), marker, extension);
}

}  // namespace qor::core::output_target
