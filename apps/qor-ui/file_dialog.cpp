#include "qor-ui/file_dialog.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"

extern char** environ;

namespace qor::ui::file_dialog {

namespace {

constexpr std::string_view kTarget = "Quorin::settings";

std::string patterns(std::string_view prefix) {
  std::string out;
  for (const char* ext : kImageExtensions) {
    if (!out.empty()) out += ' ';
    out += prefix;
    out += ext;
  }
  return out;
}

enum class Spawn { Missing, Answered };

struct Outcome {
  Spawn spawn = Spawn::Missing;
  std::optional<std::filesystem::path> picked;
};

// Runs one helper with stdout read back and stdin/stderr on /dev/null.
Outcome run_one(const Argv& argv) {
  if (argv.empty()) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(kTarget, "無法開啟檔案對話框", {log::field("error", std::strerror(errno))});
    return {Spawn::Answered, std::nullopt};
  }
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT || rc == EACCES || rc == ENOTDIR) return {};
  if (rc != 0) {
    log::warn(kTarget, "無法開啟檔案對話框",
              {log::field("program", argv[0]), log::field("error", std::strerror(rc))});
    return {Spawn::Answered, std::nullopt};
  }
  write_end.reset();

  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {Spawn::Answered, std::nullopt};
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return {Spawn::Answered, std::nullopt};
  // settings.json holds UTF-8 only: such a path could never be saved, and would block every later save.
  if (!core::is_utf8(out)) {
    log::warn(kTarget, "選擇的路徑不是有效的 UTF-8，無法存入設定", {log::field("path", core::to_utf8_lossy(out))});
    return {Spawn::Answered, std::nullopt};
  }
  return {Spawn::Answered, std::filesystem::path(out)};
}

}  // namespace

std::vector<Argv> image_argvs() {
  const std::string name = kImageFilterName;
  return {
      {"zenity", "--file-selection", "--modal", "--file-filter=" + name + " | " + patterns("*.")},
      {"kdialog", "--getopenfilename", "", patterns("*.") + "|" + name},
  };
}

std::vector<Argv> folder_argvs(const std::filesystem::path& start) {
  Argv zenity = {"zenity", "--file-selection", "--directory", "--modal"};
  Argv kdialog = {"kdialog", "--getexistingdirectory"};
  if (!start.empty()) {
    // The trailing separator makes zenity open the folder itself rather than its parent.
    std::string dir = start.string();
    if (dir.back() != '/') dir += '/';
    zenity.push_back("--filename=" + dir);
    kdialog.push_back(start.string());
  }
  return {zenity, kdialog};
}

std::optional<std::filesystem::path> run(const std::vector<Argv>& candidates) {
  for (const auto& argv : candidates) {
    Outcome o = run_one(argv);
    if (o.spawn == Spawn::Answered) return o.picked;
  }
  std::string names;
  for (const auto& argv : candidates) {
    if (argv.empty()) continue;
    if (!names.empty()) names += ", ";
    names += argv[0];
  }
  log::warn(kTarget, "找不到檔案對話框程式", {log::field("programs", names)});
  return std::nullopt;
}

}  // namespace qor::ui::file_dialog
