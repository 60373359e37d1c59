/*
 * Picks the per-user data folder and the default recordings folder by trying sources in order of
 * preference and ending on a value that needs no environment. Both public functions depend on
 * config_home, which prefers XDG_CONFIG_HOME over HOME; the videos lookup uses it to find
 * user-dirs.dirs. Nothing is cached, so each call reads the environment afresh, and no folder is
 * created.
 */
#include "qor-ui/model/settings_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qor-core/text.hpp"

namespace qor::ui::settings::paths {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and non-UTF-8 values all count as not given.
  if (v == nullptr || *v == '\0' || !core::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A usable absolute folder from the environment.
std::optional<fs::path> env_folder(const char* name) {
  auto v = env_text(name);
  if (!v || !fs::path(*v).is_absolute()) return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> config_home() {
  if (auto xdg = env_folder("XDG_CONFIG_HOME")) return xdg;
  if (auto home = env_folder("HOME")) return *home / ".config";
  return std::nullopt;
}

// XDG_VIDEOS_DIR from user-dirs.dirs: "$HOME/…" or an absolute path, in double quotes.
std::optional<fs::path> videos_dir_from_user_dirs() {
  const auto config = config_home();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  // There is no break after a match: a later usable line replaces an earlier one, and a line that
  // fails a check leaves the earlier result standing. A file that did not open ends the loop at
  // once.
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    if (l.size() < 2 || l.front() != '"') continue;
    const auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(1, close - 1);
    if (!core::is_utf8(value)) continue;
    if (value.starts_with("$HOME")) {
      const auto home = env_folder("HOME");
      if (!home) continue;
      value.remove_prefix(5);
      if (!value.empty() && value.front() != '/') continue;
      // The texts are joined as strings because operator/ would let the absolute "/Filme" replace
      // the home: "/home/u" and "/Filme" give "/home/u/Filme".
      found = fs::path(home->native() + std::string(value));
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

}  // namespace

fs::path data_dir() {
  if (auto home = config_home()) return *home / "Quorin";
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return ".";
}

fs::path default_output_dir() {
  if (auto videos = videos_dir_from_user_dirs()) return *videos / "Quorin";
  if (auto home = env_folder("HOME")) return *home / "Videos" / "Quorin";
  return "Quorin";
}

}  // namespace qor::ui::settings::paths
