#pragma once
// What a program may write at a path the user named: a regular file may be created or replaced there,
// nothing else. A device, a pipe, a socket or a folder (or a link to one) at an output path is the
// user's or the system's, and writing, renaming over or deleting it can break the machine.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "qor-core/errors.hpp"

namespace qor::core::output_target {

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
// system allows it, its owner and group, before anything is written into it.
Status take_over_access(int fd, const FileIdentity& old);

// Renames the finished file `from` to `to.path`: over the very file `to` found there (same device and
// inode just before), or onto a place that is still free when it found none. Anything else is refused
// and `from` stays where it is.
Status rename_into_place(const std::filesystem::path& from, const Resolved& to);

// Fine when nothing is at `folder` or a folder is there (links followed); anything else is refused.
Status check_folder(const std::filesystem::path& folder);

}  // namespace qor::core::output_target
