#include "qor-mux/place.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"

namespace qor::mux::place {

using core::EngineError;
using core::output_target::shown;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor_mux::place";
constexpr std::string_view kReplacementMarker = ".quorin-new";

std::string journal_name(const std::string& recording, std::size_t limit) {
  const auto bounded = core::output_target::name_beside(recording, "", kJournalExtension, limit);
  return bounded ? *bounded : recording + std::string(kJournalExtension);
}

std::optional<std::string> replacement_name(const fs::path& target, std::size_t limit) {
  return core::output_target::name_beside(target.stem().native(), kReplacementMarker, target.extension().native(), limit);
}

fs::path in_folder(const fs::path& folder, const std::string& name) { return folder.empty() ? fs::path(name) : folder / name; }

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Makes `folder` when missing; fine when it is a folder that only this user may enter, and whose name
// in its parent no one else can move.
core::Status private_folder(const fs::path& folder) {
  const uid_t me = ::geteuid();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(EngineError::io_errno(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return core::fail(EngineError::io_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0) {
    return core::fail(EngineError::io(fmt::format(
        "{} 不是這個使用者（uid {}）自己的私人資料夾（擁有者 uid {}，權限 {:o}）：另一個使用者可能先建立了它，不能用它來保管錄製的位置",
        shown(folder), me, st.st_uid, st.st_mode & 07777)));
  }
  struct stat parent {};
  if (::stat(folder.parent_path().c_str(), &parent) != 0) return core::fail(EngineError::io_errno(errno));
  const bool others_may_rename = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0;
  if ((parent.st_uid != me && parent.st_uid != 0) || others_may_rename) {
    return core::fail(EngineError::io(fmt::format("{} 所在的資料夾別的使用者也能改動，不能用它來保管錄製的位置", shown(folder))));
  }
  return {};
}

// Takes the lock file `name` in `folder`. A holder deletes its lock file while it still holds it, so a
// lock taken on a file whose name is gone, or leads to another file, is let go and taken again.
core::Result<core::UniqueFd> lock_file(const fs::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return core::fail(EngineError::io_errno(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return core::fail(EngineError::io_errno(errno));
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return core::fail(EngineError::io_errno(errno));
    if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) return fd;
  }
  return core::fail(EngineError::io_errno(EAGAIN));
}

}  // namespace

fs::path journal_path(const fs::path& recording) {
  const auto folder = recording.parent_path();
  return in_folder(folder, journal_name(recording.filename().native(), core::output_target::name_limit(folder)));
}

std::optional<fs::path> replacement_path(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const auto name = replacement_name(target, core::output_target::name_limit(folder));
  if (!name) return std::nullopt;
  return in_folder(folder, *name);
}

core::Result<fs::path> holds_folder() {
  std::vector<fs::path> candidates;
  const auto from_env = [](const char* name) -> fs::path {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? fs::path(value) : fs::path();
  };
  if (auto runtime = from_env("XDG_RUNTIME_DIR"); !runtime.empty()) candidates.push_back(runtime / "quorin-holds");
  if (auto cache = from_env("XDG_CACHE_HOME"); !cache.empty()) {
    candidates.push_back(cache / "quorin-holds");
  } else if (auto home = from_env("HOME"); !home.empty()) {
    candidates.push_back(home / ".cache" / "quorin-holds");
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  candidates.push_back((ec ? fs::path("/tmp") : temp) / fmt::format("quorin-holds-{}", ::geteuid()));
  std::optional<EngineError> first;
  for (const auto& folder : candidates) {
    auto ok = private_folder(folder);
    if (ok) return folder;
    if (!first) first = ok.error();
  }
  return core::fail(*first);
}

bool Hold::in_use(const EngineError& error) { return error.kind() == core::ErrorKind::Io && error.code() == EWOULDBLOCK; }

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    let_go();
    held_ = std::move(other.held_);
  }
  return *this;
}

Hold::~Hold() { let_go(); }

void Hold::let_go() {
  // Deleted while still locked: whoever opens the name afterwards makes a new lock file.
  for (auto& lock : held_) {
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.fd.get(), &held) == 0 && ::lstat(lock.path.c_str(), &named) == 0 && same_file(held, named))
      ::unlink(lock.path.c_str());
    lock.fd.reset();
    lock.named.reset();
  }
  held_.clear();
}

core::Status Hold::add(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // What the locks are named by is kept open while they are held: the system gives the number of a
  // deleted file or folder to the next one made (ext4 does at once), and a replace deletes the old file
  // while its recording still holds it; kept open, nothing else can be given that number meanwhile.
  core::UniqueFd folder_pin(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_pin) return core::fail(EngineError::io_errno(errno));
  struct stat dir {};
  if (::fstat(folder_pin.get(), &dir) != 0) return core::fail(EngineError::io_errno(errno));
  auto holds = holds_folder();
  if (!holds) return core::fail(holds.error());
  std::string key(sizeof(std::uint64_t) * 2, '\0');
  const std::uint64_t device = dir.st_dev, inode = dir.st_ino;
  std::memcpy(key.data(), &device, sizeof device);
  std::memcpy(key.data() + sizeof device, &inode, sizeof inode);
  key += path.filename().native();
  const std::uint64_t first = fnv1a(key);
  const std::uint64_t second = fnv1a(key, first ^ 0x9e3779b97f4a7c15ull);
  std::vector<std::pair<fs::path, core::UniqueFd>> names;
  names.emplace_back(*holds / fmt::format("name-{:016x}{:016x}", first, second), std::move(folder_pin));
  // The file found there too, known by itself: the same file under another name (a folder that does not
  // tell upper from lower case, a second link to it) is held as well.
  core::UniqueFd file_pin(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (file_pin && ::fstat(file_pin.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    names.emplace_back(*holds / fmt::format("file-{:x}-{:x}", static_cast<std::uint64_t>(st.st_dev),
                                            static_cast<std::uint64_t>(st.st_ino)),
                       std::move(file_pin));
  }
  std::vector<Lock> taken;
  for (auto& [name, pin] : names) {
    auto fd = lock_file(name);
    if (!fd) {
      Hold undo;
      undo.held_ = std::move(taken);
      return core::fail(fd.error());
    }
    taken.push_back(Lock{std::move(*fd), name, std::move(pin)});
  }
  for (auto& lock : taken) held_.push_back(std::move(lock));
  return {};
}

EngineError not_held(const fs::path& path, const EngineError& error) {
  if (Hold::in_use(error)) {
    return EngineError::io(
        fmt::format("另一個錄製正在寫入 {}：同一個檔案一次只能有一個錄製，請換一個檔名或等它結束", shown(path)));
  }
  return EngineError::io(fmt::format("無法確認是否有別的錄製正在寫入 {}：{}", shown(path), error.to_string()));
}

Left find_left(const fs::path& folder) {
  Left left;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return left;
  // Taken from the listing alone (the kind of each entry comes with it): a folder of thousands of
  // files on a network file system costs no call per file.
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> regular;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    const bool is_regular = it->is_regular_file(type_ec);
    names.insert(name);
    if (is_regular) regular.insert(name);
    if (name.size() <= kJournalExtension.size() || !name.ends_with(kJournalExtension)) continue;
    // A FIFO, a device, a folder or a link under a journal's name is none of ours: neither read (a FIFO
    // would hold the reader forever) nor deleted.
    if (!is_regular) {
      log::warn(kTarget, "略過不是一般檔案的當機復原記錄", {log::field("path", in_folder(folder, name).string())});
      continue;
    }
    left.journals.push_back(in_folder(folder, name));
  }
  const std::size_t limit = core::output_target::name_limit(folder);
  for (const auto& name : regular) {
    if (name.ends_with(kJournalExtension)) continue;
    const auto beside = replacement_name(fs::path(name), limit);
    if (!beside || !regular.contains(*beside) || names.contains(journal_name(*beside, limit))) continue;
    left.replacements.emplace_back(in_folder(folder, *beside), in_folder(folder, name));
  }
  std::sort(left.journals.begin(), left.journals.end());
  std::sort(left.replacements.begin(), left.replacements.end());
  return left;
}

}  // namespace qor::mux::place
