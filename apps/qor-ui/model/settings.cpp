/*
 * Turns settings.json into a Settings record and back, and keeps a failed read from costing the
 * user the file. A load takes the bytes through a UTF-8 check, the JSON parse, the record reader
 * and the corrections; a failure before the corrections ends in the defaults. Loading and saving
 * share one process-wide set of paths: a load adds or removes its file there, and save_to refuses
 * a file that is in it. A blocked path can be saved again only after a later load finds it
 * readable or gone.
 */
#include "qor-ui/model/settings.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-core/text.hpp"
#include "qor-ui/model/settings_corrections.hpp"
#include "qor-ui/model/settings_json.hpp"
#include "qor-ui/model/settings_paths.hpp"
#include "qor-ui/model/settings_reader.hpp"
#include "qor-ui/model/settings_store.hpp"
#include "qor-ui/model/settings_writer.hpp"

namespace qor::ui::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "Quorin::settings";

// The settings files this process could neither read nor keep aside. Each may hold what the user chose,
// which the defaults in memory do not: no save replaces it until a read succeeds.
class FilesLeftAlone {
 public:
  // The path is normalised as text, so "a/../settings.json" and "settings.json" share one entry.
  // The disk is not consulted: a link, or a relative and an absolute spelling of one file, make
  // separate entries.
  void add(const fs::path& file) {
    std::lock_guard lock(mu_);
    files_.insert(file.lexically_normal());
  }
  void remove(const fs::path& file) {
    std::lock_guard lock(mu_);
    files_.erase(file.lexically_normal());
  }
  bool holds(const fs::path& file) const {
    std::lock_guard lock(mu_);
    return files_.contains(file.lexically_normal());
  }

 private:
  mutable std::mutex mu_;
  std::set<fs::path> files_;
};

// A function-local static is built on first use, and only once even when threads race for it.
FilesLeftAlone& left_alone() {
  static FilesLeftAlone files;
  return files;
}

}  // namespace

std::uint32_t resolution_height(Resolution r) {
  switch (r) {
    case Resolution::Source: return 0;
    case Resolution::P144: return 144;
    case Resolution::P240: return 240;
    case Resolution::P360: return 360;
    case Resolution::P480: return 480;
    case Resolution::P720: return 720;
    case Resolution::P1080: return 1080;
    case Resolution::P1440: return 1440;
    case Resolution::P2160: return 2160;
  }
  // Reached only by a value outside the enumerators, which then gives the same 0 as Source.
  return 0;
}

std::string ReadError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

Settings Settings::defaults() {
  Settings s;
  s.lang = i18n::default_lang();
  s.output_dir = default_output_dir();
  // The codes are letter keys: 82 is R, 83 S, 80 P, 77 M and 65 A, each with Ctrl and Alt held.
  // start_recording is a known action too but gets no binding here.
  for (const auto& [action, vk] : {std::pair<std::string_view, std::uint32_t>{"toggle_recording", 82},
                                   {"stop_recording", 83},
                                   {"screenshot", 80},
                                   {"toggle_mic", 77},
                                   {"select_region", 65}})
    s.hotkeys[std::string(action)] = Hotkey{true, true, false, false, vk};
  return s;
}

// Both stages report a byte offset into the same `bytes`, which error_at turns into a line and
// column. The syntax is checked in full before any field is looked at.
std::expected<Settings, ReadError> Settings::from_json(std::string_view bytes) {
  auto error_at = [&](const json::Failure& failure) {
    const auto [line, column] = json::line_column(bytes, failure.offset);
    return std::unexpected(ReadError{failure.message, line, column});
  };
  const auto root = json::parse(bytes);
  if (!root) return error_at(root.error());
  auto record = reader::read(*root);
  if (!record) return error_at(record.error());
  return std::move(*record);
}

core::Result<std::string> Settings::to_json() const { return writer::write(*this); }

core::Status Settings::save() const { return save_to(data_dir() / "settings.json"); }

// The order protects the existing file: the refusal comes before anything touches the disk, and
// the text is built in full before replace_file runs, so a record that cannot be written as JSON
// leaves the old file as it was.
core::Status Settings::save_to(const fs::path& file) const {
  if (left_alone().holds(file)) {
    return core::fail(core::EngineError::other("the settings file could not be read, so it is not written over"));
  }
  if (auto made = store::create_parent_folders(file); !made) return made;
  auto text = to_json();
  if (!text) return core::fail(text.error());
  return store::replace_file(file, *text);
}

fs::path data_dir() { return paths::data_dir(); }

fs::path default_output_dir() { return paths::default_output_dir(); }

Loaded load_reported() { return load_reported_from(data_dir() / "settings.json"); }

Settings load() { return load_reported().settings; }

Settings load_from(const fs::path& file) { return load_reported_from(file).settings; }

namespace {

// Logs why `file` could not be used after moving it out of the way of the next save when it holds
// something; the line says where it is kept. Where it is kept, none when it was not moved.
std::optional<fs::path> keep_unusable(std::string_view message, const fs::path& file, const std::string& error) {
  // When the move fails the file is still in place, so it is marked and save_to refuses it. The
  // result is then none, just as when there was nothing to move; only the log tells the two apart.
  const auto kept = store::keep_aside(file);
  if (!kept) {
    log::warn(kTarget, message, {log::field("path", file.string()), log::field("error", error),
                                 log::field("keep_error", kept.error().to_string())});
    left_alone().add(file);
    return std::nullopt;
  }
  if (*kept) {
    log::warn(kTarget, message,
              {log::field("path", file.string()), log::field("error", error), log::field("kept_as", (*kept)->string())});
  } else {
    log::warn(kTarget, message, {log::field("path", file.string()), log::field("error", error)});
  }
  return *kept;
}

}  // namespace

Loaded load_reported_from(const fs::path& file) {
  auto bytes = store::read_file(file);
  if (!bytes) {
    // A missing file holds nothing to protect, so an earlier mark is lifted and the next save may
    // create it. This is also why no warning is logged.
    if (bytes.error().kind() == core::ErrorKind::Io && bytes.error().code() == ENOENT) {
      left_alone().remove(file);
      return {Settings::defaults(), std::nullopt};
    }
    // Its content is unknown: it stays, and the defaults are never saved over it.
    left_alone().add(file);
    log::warn(kTarget, "讀取設定失敗，使用預設值",
              {log::field("path", file.string()), log::field("error", bytes.error().to_string()),
               log::field("saving", "off")});
    return {Settings::defaults(), std::nullopt};
  }
  // This must come before the checks below: keep_unusable may mark the file again, and that mark
  // has to last.
  left_alone().remove(file);
  if (!core::is_utf8(*bytes)) {
    return {Settings::defaults(), keep_unusable("讀取設定失敗，使用預設值", file, "stream did not contain valid UTF-8")};
  }
  auto parsed = Settings::from_json(*bytes);
  if (!parsed) return {Settings::defaults(), keep_unusable("設定檔格式錯誤，使用預設值", file, parsed.error().to_string())};
  corrections::correct_after_load(*parsed);
  return {std::move(*parsed), std::nullopt};
}

bool is_valid(const Hotkey& key) {
  // Code 0 stands for no key. Codes 112 to 135 are F1 to F24: 112 alone passes, while 82 alone
  // needs a modifier.
  if (key.vk == 0) return false;
  return key.ctrl || key.alt || key.shift || key.win || (key.vk >= 112 && key.vk <= 135);
}

}  // namespace qor::ui::settings
