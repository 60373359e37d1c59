#pragma once
// What a program may write at a path the user named: a regular file may be created or replaced there,
// nothing else. A device, a pipe, a socket or a folder (or a link to one) at an output path is the
// user's or the system's, and writing, renaming over or deleting it can break the machine.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"

namespace qor::core::output_target {

// A path as people read it: bytes that are not UTF-8 become replacement characters.
std::string shown(const std::filesystem::path& path);

// Fine when nothing is at `path` or a regular file is there (links followed), and the folder it goes in
// is a folder or still missing. Anything else is refused with a text naming the path and what is there.
Status check_file(const std::filesystem::path& path);

// A regular file as it was found: which one it is, and who may use it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// Where a file written at a path the user named lands: the path itself, or, when the path is a symbolic
// link, the place its links lead to (the link stays a link and its target gets the new content).
struct Resolved {
  std::filesystem::path path;
  // The regular file there now; nothing when the place is free.
  std::optional<FileIdentity> existing;
};

// `path` with its links followed, refused as `check_file` refuses.
Result<Resolved> resolve_file(const std::filesystem::path& path);

// Gives `fd`, a new file about to take the place of `old`, the old file's permissions and, where the
// system allows it, its owner and group, before anything is written into it. Where the owner or the
// group cannot be kept, the bits are narrowed so that no one may do more with the new file than with the
// old one: the group it gets instead has no more than the old group and everyone else had, and the old
// owner, now one of the others, no more than before.
Status take_over_access(int fd, const FileIdentity& old);

// Renames the finished file `from` to `to.path`: over the very file `to` found there (same device and
// inode just before), or onto a place that is still free when it found none. Anything else is refused
// and `from` stays where it is.
Status rename_into_place(const std::filesystem::path& from, const Resolved& to);

// The system's refusal `err` to make a file at `file`, in words that name the folder it goes in.
EngineError cannot_create(const std::filesystem::path& file, int err);
// Makes `folder` and the folders it goes in where they are missing; the error names the one that could
// not be made.
Status make_folder(const std::filesystem::path& folder);

// Fine when nothing is at `folder` or a folder is there (links followed); anything else is refused.
Status check_folder(const std::filesystem::path& folder);

// Opens the regular file at `path` with `flags` (O_RDONLY or O_RDWR): never through a link at `path`,
// and only when a regular file is there, looked at before it is opened (a device is not opened at all,
// a pipe would hold the opener until someone writes to it) and checked once open to be the file
// looked at. A missing file is the system's not-found error; anything else there is refused with a
// text that names it (see `is_not_a_file`).
Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags);
// Whether `error` is `open_regular`'s refusal of something that is no regular file, or `not_yours`.
bool is_not_a_file(const EngineError& error);
// The refusal of a file that another user (`owner`) has under a name of this program's own: a squat, or
// that user's own recording in a shared folder, never a file of this user's recordings.
EngineError not_yours(const std::filesystem::path& path, uid_t owner);
bool is_not_yours(const EngineError& error);

// The longest file name, in bytes, that the file system of `folder` takes (255 where it says nothing).
std::size_t name_limit(const std::filesystem::path& folder);

// A name for a file of the program's own beside one the user named: `stem` + `marker` + `extension`
// when that fits in `limit` bytes; else `stem` cut at a character boundary and followed by "~" and 16
// hex digits of a hash of the whole stem, so that names made from different long stems stay apart.
// Nothing when even an empty stem leaves no room.
std::optional<std::string> name_beside(std::string_view stem, std::string_view marker, std::string_view extension,
                                       std::size_t limit);

}  // namespace qor::core::output_target
