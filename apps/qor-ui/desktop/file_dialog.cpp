#include "qor-ui/desktop/file_dialog.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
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

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

struct Category {
  const char* variable;
  int mask;
};
constexpr Category kCategories[] = {
    {"LC_CTYPE", LC_CTYPE_MASK},
    {"LC_NUMERIC", LC_NUMERIC_MASK},
    {"LC_TIME", LC_TIME_MASK},
    {"LC_COLLATE", LC_COLLATE_MASK},
    {"LC_MONETARY", LC_MONETARY_MASK},
    {"LC_MESSAGES", LC_MESSAGES_MASK},
    {"LC_PAPER", LC_PAPER_MASK},
    {"LC_NAME", LC_NAME_MASK},
    {"LC_ADDRESS", LC_ADDRESS_MASK},
    {"LC_TELEPHONE", LC_TELEPHONE_MASK},
    {"LC_MEASUREMENT", LC_MEASUREMENT_MASK},
    {"LC_IDENTIFICATION", LC_IDENTIFICATION_MASK},
};
constexpr char kFallbackLocale[] = "C.UTF-8";

// The locale `name` exists on this system for the categories of `mask`, with a UTF-8 character set
// when the character-type category is among them. None named is the C locale, whose set is ASCII.
bool usable(const char* name, int mask) {
  if (!name) return (mask & LC_CTYPE_MASK) == 0;
  locale_t loc = ::newlocale(mask, name, static_cast<locale_t>(nullptr));
  if (!loc) return false;
  const bool ok = (mask & LC_CTYPE_MASK) == 0 || std::string_view(::nl_langinfo_l(CODESET, loc)) == "UTF-8";
  ::freelocale(loc);
  return ok;
}

// The variables to set to the fallback locale: LC_ALL when it is set and not usable, else each category
// whose locale (its own variable, else LANG) is not.
std::vector<std::string> variables_to_replace() {
  if (const char* all = non_empty_env("LC_ALL")) {
    if (usable(all, LC_ALL_MASK)) return {};
    return {"LC_ALL"};
  }
  const char* lang = non_empty_env("LANG");
  std::vector<std::string> out;
  for (const Category& c : kCategories) {
    const char* own = non_empty_env(c.variable);
    if (!usable(own ? own : lang, c.mask)) out.emplace_back(c.variable);
  }
  return out;
}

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

struct Started {
  pid_t pid = 0;
  core::UniqueFd output;
};

// Starts one helper in a process group of its own, with stdout on a pipe and stdin/stderr on
// /dev/null; the error is the errno of the failed start.
std::expected<Started, int> start_helper(const Argv& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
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
  if (rc != 0) return std::unexpected(rc);
  return Started{pid, std::move(read_end)};
}

// Waits for the helper; its wait status. Until its id is forgotten a cancel may still signal it, so it
// is waited for without reaping first.
int reap(pid_t pid, Cancel* cancel) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  if (cancel) cancel->detach();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Answer failed(helper_failure::Kind kind, const std::string& helper, int code, std::string_view message,
              std::string path = {}) {
  HelperFailure f{kind, helper, code, std::move(path)};
  helper_failure::log(kTarget, message, f);
  return {std::nullopt, std::move(f)};
}

// What the helper's ending and output mean. Exit code 1 is both helpers' cancel.
Answer interpret(const std::string& helper, int status, std::string out) {
  using helper_failure::Kind;
  if (status == -1) return failed(Kind::Exited, helper, -1, "檔案對話框程式失敗");
  if (WIFSIGNALED(status)) return failed(Kind::Signalled, helper, WTERMSIG(status), "檔案對話框程式失敗");
  const int code = WEXITSTATUS(status);
  if (code == 1) return {};
  if (code != 0) return failed(Kind::Exited, helper, code, "檔案對話框程式失敗");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return {};
  // settings.json holds UTF-8 only: such a path could never be saved, and would block every later save.
  if (!core::is_utf8(out)) {
    return failed(Kind::UnusablePath, helper, 0, "選擇的路徑不是有效的 UTF-8，無法存入設定", out);
  }
  // A helper that could not print the name (a character set without its characters) answers with a
  // path that does not exist; stored, it would make a folder of that wrong name at the next save.
  std::error_code ec;
  if (!std::filesystem::exists(out, ec)) return failed(Kind::UnusablePath, helper, 0, "選擇的路徑不存在，已忽略", out);
  return {std::filesystem::path(out), std::nullopt};
}

// Runs one helper; none when its program does not exist.
std::optional<Answer> run_one(const Argv& argv, Cancel* cancel) {
  if (argv.empty()) return std::nullopt;
  auto started = start_helper(argv);
  if (!started) {
    const int error = started.error();
    if (error == ENOENT || error == EACCES || error == ENOTDIR) return std::nullopt;
    return failed(helper_failure::Kind::NotStarted, argv[0], error, "無法開啟檔案對話框");
  }
  if (cancel) cancel->attach(started->pid);
  std::string out;
  const bool answered = read_answer(started->output.get(), out, cancel);
  if (!answered) ::kill(-started->pid, SIGKILL);
  const int status = reap(started->pid, cancel);
  if (!answered || (cancel && cancel->cancelled())) return Answer{};
  return interpret(argv[0], status, std::move(out));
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

std::vector<std::string> helper_environment() {
  const std::vector<std::string> replaced = variables_to_replace();
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    const bool dropped = std::any_of(replaced.begin(), replaced.end(), [&](const std::string& name) {
      return kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=';
    });
    if (!dropped) out.emplace_back(kv);
  }
  for (const auto& name : replaced) out.push_back(name + "=" + kFallbackLocale);
  return out;
}

Answer run(const std::vector<Argv>& candidates, Cancel* cancel) {
  for (const auto& argv : candidates) {
    if (cancel && cancel->cancelled()) return {};
    if (auto answer = run_one(argv, cancel)) return std::move(*answer);
  }
  std::string names;
  for (const auto& argv : candidates) {
    if (argv.empty()) continue;
    if (!names.empty()) names += ", ";
    names += argv[0];
  }
  return failed(helper_failure::Kind::Missing, names, 0, "找不到檔案對話框程式");
}

}  // namespace qor::ui::file_dialog
