#pragma once
// Native pick-a-file and pick-a-folder dialogs, run as the desktop's dialog helper (zenity, else
// kdialog) with an argument vector, never through a shell. They block until the user answers: run them
// off the UI thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor-ui/desktop/helper_failure.hpp"

namespace qor::ui::file_dialog {

using helper_failure::HelperFailure;

// One way of asking: the program (looked up on PATH) is argv[0].
using Argv = std::vector<std::string>;

// The image filter: its name and the extensions it admits, in order.
inline constexpr const char* kImageFilterName = "PNG / JPEG / BMP";
inline constexpr const char* kImageExtensions[] = {"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff"};

// The helpers to try for one image file, in order of preference; `title` names the dialog's window.
std::vector<Argv> image_argvs(std::string_view title);
// The helpers to try for a folder, starting in `start` (no starting folder when empty).
std::vector<Argv> folder_argvs(const std::filesystem::path& start, std::string_view title);

// Lets another thread end a helper under way (the program is closing): the helper's whole process
// group is killed, and `run` answers nullopt at once. Helpers started after the cancel are killed too.
class Cancel {
 public:
  void cancel();
  bool cancelled() const;

  // Used by `run`: registers the helper's process group (killed at once when cancelled already) and
  // forgets it before the helper is reaped, so a kill never reaches a reused process id.
  void attach(int group);
  void detach();

 private:
  mutable std::mutex mu_;
  int group_ = 0;
  bool cancelled_ = false;
};

// How a dialog ended: a path, a cancel (neither set), or a failure.
struct Answer {
  std::optional<std::filesystem::path> picked;
  std::optional<HelperFailure> failure;
};

// The environment a helper runs in: ours, with every locale category it would not find on this system,
// and a character set other than UTF-8, replaced by C.UTF-8. A helper prints file names in the character
// set it inherits (outside UTF-8 every other character comes back as '?'), and one whose locale does not
// exist falls back to plain C, where zenity refuses a title that is not ASCII.
std::vector<std::string> helper_environment();

// Runs the first candidate whose program exists and returns the path it printed. A cancel (the helper
// says so with exit code 1, or answers nothing) and `cancel` used give neither path nor failure; every
// failure (no program, no start, another exit code, a signal, a path that is not UTF-8 or does not
// exist) is logged with the helper's name.
Answer run(const std::vector<Argv>& candidates, Cancel* cancel = nullptr);

inline Answer pick_image(std::string_view title) { return run(image_argvs(title)); }
inline Answer pick_folder(const std::filesystem::path& start, std::string_view title) {
  return run(folder_argvs(start, title));
}

}  // namespace qor::ui::file_dialog
