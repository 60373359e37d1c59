#pragma once
// Where a path becomes a recording's place: the hold that keeps this user's other recordings off it,
// the names of the program's own files beside a recording (its crash journal, the new file a replace
// writes), and the finding of what earlier recordings left in a folder. The writer, the console and
// the desktop program's start-up repair all go through here.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"

namespace qor::mux::place {

inline constexpr std::string_view kJournalExtension = ".quorin-journal";

// The journal of `recording`, beside it: "<name>.quorin-journal", or, where that name would be longer
// than the folder takes, the name cut short and marked with a hash of the whole (its names then say
// whose journal it is).
std::filesystem::path journal_path(const std::filesystem::path& recording);

// The file a recording at `target` writes while it replaces the file there, beside it:
// "<stem>.quorin-new<extension>", its stem cut short where the name would be longer than the folder
// takes. Its extension stays, so that a player opens what it holds. Nothing when the extension alone
// leaves no room.
std::optional<std::filesystem::path> replacement_path(const std::filesystem::path& target);

// Keeps this user's other holders (recordings and repairs, of any program) off the files it holds, for
// as long as it lasts and not a moment after its process ends, however that ends. Its locks are files
// in a folder only this user may enter (see `holds_folder`), so no other user can take or block them;
// nothing is written beside the recording, so it works in any folder. A file is known by its folder
// (the same folder reached by another path, or through a link, is the same) and its name there; and
// the regular file found under that name, where one is, by the file itself.
class Hold {
 public:
  // The code of the error while another holds a file: EWOULDBLOCK.
  static bool in_use(const core::EngineError& error);

  Hold() = default;
  Hold(Hold&&) noexcept = default;
  Hold& operator=(Hold&&) noexcept;
  ~Hold();

  // Holds `path` (links already followed) too. In use (see `in_use`) while another holds it; any other
  // error is the system's, and `path` is then not held.
  core::Status add(const std::filesystem::path& path);

 private:
  struct Lock {
    core::UniqueFd fd;
    std::filesystem::path path;
    // The folder or file the lock is named by, open so that its number stays its own while held.
    core::UniqueFd named;
  };
  void let_go();
  std::vector<Lock> held_;
};

// The folder of this user's holds: "quorin-holds" in $XDG_RUNTIME_DIR, else in the user's cache folder,
// else "quorin-holds-<uid>" in the system's temporary folder; each only when it is this user's and
// closed to everyone else. The error names what was found in the way.
core::Result<std::filesystem::path> holds_folder();

// Why `path` cannot be held for a recording: another recording of this user writes there, or what the
// system said.
core::EngineError not_held(const std::filesystem::path& path, const core::EngineError& error);

// What earlier recordings left directly in `folder`, from one listing: journals, and the new files of
// replaces cut short that have none (one that could not be made), each with the file it was to replace.
// Only regular files count; a folder that cannot be listed leaves nothing.
struct Left {
  std::vector<std::filesystem::path> journals;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> replacements;
  bool empty() const { return journals.empty() && replacements.empty(); }
};
Left find_left(const std::filesystem::path& folder);

}  // namespace qor::mux::place
