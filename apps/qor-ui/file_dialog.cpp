#include "qor-ui/file_dialog.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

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

bool names_utf8(std::string_view locale) {
  std::string lower(locale);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Our environment with a UTF-8 character set: a helper prints a file name in the character set it
// inherits, and outside UTF-8 every other character comes back as '?'. Only the character set is
// changed, so the helper keeps the user's language.
std::vector<std::string> helper_environment() {
  const char* lc_all = non_empty_env("LC_ALL");
  const char* ctype = lc_all ? lc_all : non_empty_env("LC_CTYPE");
  if (!ctype) ctype = non_empty_env("LANG");
  const char* replaced = nullptr;
  if (!ctype || !names_utf8(ctype)) replaced = lc_all ? "LC_ALL" : "LC_CTYPE";
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (replaced && kv.starts_with(std::string(replaced) + "=")) continue;
    out.emplace_back(kv);
  }
  if (replaced) out.push_back(std::string(replaced) + "=C.UTF-8");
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

  std::vector<std::string> env = helper_environment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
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
  // A helper that could not print the name (a character set without its characters) answers with a
  // path that does not exist; stored, it would make a folder of that wrong name at the next save.
  std::error_code ec;
  if (!std::filesystem::exists(out, ec)) {
    log::warn(kTarget, "選擇的路徑不存在，已忽略", {log::field("path", out)});
    return {Spawn::Answered, std::nullopt};
  }
  return {Spawn::Answered, std::filesystem::path(out)};
}

}  // namespace

std::vector<Argv> image_argvs(std::string_view title) {
  const std::string name = kImageFilterName;
  return {
      {"zenity", "--file-selection", "--modal", "--title=" + std::string(title),
       "--file-filter=" + name + " | " + patterns("*.")},
      {"kdialog", "--title", std::string(title), "--getopenfilename", "", patterns("*.") + "|" + name},
  };
}

std::vector<Argv> folder_argvs(const std::filesystem::path& start, std::string_view title) {
  Argv zenity = {"zenity", "--file-selection", "--directory", "--modal", "--title=" + std::string(title)};
  Argv kdialog = {"kdialog", "--title", std::string(title), "--getexistingdirectory"};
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
