#include "qor-core/output_target.hpp"

#include <sys/stat.h>

#include <cerrno>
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

// What is at `path` once links are followed: nullopt when nothing is.
Result<std::optional<mode_t>> mode_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode);
  const int err = errno;
  // A dangling link or a missing name: writing there makes a new file.
  if (err == ENOENT) return std::optional<mode_t>();
  char buf[256];
  return fail(EngineError::other(fmt::format("無法確認輸出路徑 {}：{} (os error {})", shown(path),
                                             strerror_r(err, buf, sizeof buf), err)));
}

// " (a link to …)" when `path` is a link, so the user sees why a harmless-looking name is refused.
std::string link_note(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return {};
  const auto to = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("（它是一個連結）") : fmt::format("（它是連到 {} 的連結）", shown(to));
}

}  // namespace

Status check_file(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto folder = check_folder(parent); !folder) return folder;
  }
  auto mode = mode_at(path);
  if (!mode) return fail(mode.error());
  if (!*mode || S_ISREG(**mode)) return {};
  return fail(EngineError::other(fmt::format("輸出路徑 {} 是{}{}，不是一般檔案：不會寫入、取代或刪除它，請改用別的檔名",
                                             shown(path), kind_text(**mode), link_note(path))));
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
