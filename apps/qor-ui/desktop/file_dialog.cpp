#include "qor-ui/desktop/file_dialog.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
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

// Reads the helper's answer until it closes its output; false when cancelled first.
bool read_answer(int fd, std::string& out, const Cancel* cancel) {
  char buf[4096];
  for (;;) {
    if (cancel && cancel->cancelled()) return false;
    pollfd p{fd, POLLIN, 0};
    // Woken now and then to see a cancel that came while the helper kept its output open.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else return true;
  }
}

// Runs one helper with stdout read back and stdin/stderr on /dev/null.
Outcome run_one(const Argv& argv, Cancel* cancel) {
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

  // A group of its own, so a cancel reaches whatever the helper started, and Ctrl+C in our terminal
  // does not end it behind our back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT || rc == EACCES || rc == ENOTDIR) return {};
  if (rc != 0) {
    log::warn(kTarget, "無法開啟檔案對話框",
              {log::field("program", argv[0]), log::field("error", std::strerror(rc))});
    return {Spawn::Answered, std::nullopt};
  }
  write_end.reset();
  if (cancel) cancel->attach(pid);

  std::string out;
  const bool answered = read_answer(read_end.get(), out, cancel);
  if (!answered) ::kill(-pid, SIGKILL);
  // Waited for without reaping first: until the id is forgotten a cancel may still signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  if (cancel) cancel->detach();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

  if (!answered || (cancel && cancel->cancelled())) return {Spawn::Answered, std::nullopt};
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

void Cancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Cancel::attach(int group) {
  std::lock_guard lock(mu_);
  group_ = group;
  if (cancelled_) ::kill(-group_, SIGKILL);
}

void Cancel::detach() {
  std::lock_guard lock(mu_);
  group_ = 0;
}

std::optional<std::filesystem::path> run(const std::vector<Argv>& candidates, Cancel* cancel) {
  for (const auto& argv : candidates) {
    if (cancel && cancel->cancelled()) return std::nullopt;
    Outcome o = run_one(argv, cancel);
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
