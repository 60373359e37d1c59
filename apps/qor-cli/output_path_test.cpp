// Output paths: what a command may write there and what it must leave alone, run as the real program.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-cli/program_run_test.hpp"
#include "qor-mux/journal.hpp"
#include "qor-mux/test_support.hpp"
#include "qor-mux/test_support.hpp"
#include "qor-shot/image_codec.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using mux::testing::name_of;
using test_support::run_program;

constexpr uid_t kNobody = 65534;

// A copy of the built program in a scratch folder every user may enter, for running it as another
// user: the build tree may lie under a folder only its owner can enter (a home folder of mode 0700),
// where that user would not even find the program. Removed with its folder at the end.
class ProgramCopy {
 public:
  ProgramCopy() {
    std::string folder = (fs::temp_directory_path() / "qor-cli-program-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = folder;
    const fs::path built(QOR_CLI_PROGRAM);
    const auto readable_by_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    std::error_code ec;
    fs::permissions(dir_, readable_by_all, ec);
    if (!ec) fs::copy_file(built, dir_ / built.filename(), ec);
    if (!ec) fs::permissions(dir_ / built.filename(), readable_by_all, ec);
    if (ec) error_ = "copying " + built.string() + " into " + dir_.string() + ": " + ec.message();
    else path_ = dir_ / built.filename();
  }
  ~ProgramCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const fs::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  fs::path path_;
  std::string error_;
};

enum class Node { CharDevice, Fifo, Socket, Folder, LinkToDevice };

struct NodeCase {
  const char* name;
  Node node;
  const char* kind_text;  // what the refusal calls it
};

const NodeCase kNodes[] = {
    {"char_device", Node::CharDevice, "字元裝置"},
    {"fifo", Node::Fifo, "具名管道（FIFO）"},
    {"socket", Node::Socket, "socket"},
    {"folder", Node::Folder, "資料夾"},
    {"link_to_device", Node::LinkToDevice, "字元裝置"},
};

// Every command that writes a file the user names, without its output path.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  const char* file_name;
};

const CommandCase kCommands[] = {
    {"shot", {"shot"}, "out.png"},
    {"record", {"record", "--test-pattern", "-d", "1"}, "out.mp4"},
    {"audio", {"audio", "-d", "1"}, "out.m4a"},
    {"frame", {"frame", "no-such-recording.mp4", "--at", "0"}, "out.png"},
};

// What a node is, to tell afterwards that it is still the same one.
struct Identity {
  mode_t type = 0;
  dev_t rdev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev, st.st_ino};
}

class OutputPaths : public ::testing::TestWithParam<std::tuple<CommandCase, NodeCase, bool>> {
 protected:
  void SetUp() override {
    dir_ = test_support::fresh_test_dir("qor-cli-out-");
    // The program run as another user must be able to look into the folder (and fail only on the node).
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The node at `path`, made in the test's own folder; an empty text, or why it could not be made.
  std::string make(Node node, const fs::path& path) {
    switch (node) {
      case Node::CharDevice:
        // The same numbers as the system's null device, but a node of the test's own: the real one is
        // never pointed at.
        if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
          return std::string("mknod: ") + std::strerror(errno) + " (making a device node needs root)";
        return {};
      case Node::Fifo:
        return ::mkfifo(path.c_str(), 0666) == 0 ? std::string() : std::string("mkfifo: ") + std::strerror(errno);
      case Node::Socket: return bind_socket(path);
      case Node::Folder:
        fs::create_directory(path);
        fs::permissions(path, fs::perms::all);
        return {};
      case Node::LinkToDevice: {
        const auto device = dir_ / "device";
        if (auto made = make(Node::CharDevice, device); !made.empty()) return made;
        fs::create_symlink(device, path);
        return {};
      }
    }
    return "unknown node";
  }

  std::string bind_socket(const fs::path& path) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return "socket path too long";
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("bind: ") + std::strerror(errno);
    return {};
  }

  fs::path dir_;
  int socket_ = -1;

 public:
  ~OutputPaths() override {
    if (socket_ >= 0) ::close(socket_);
  }
};

// Each command refuses, before it starts anything, an output path that is a device, a pipe, a socket,
// a folder or a link to a device, naming the path and what is there; the node stays, the same one.
TEST_P(OutputPaths, ANodeThatIsNoFileIsRefusedAndLeftAsItWas) {
  const auto& [command, node, as_user] = GetParam();
  if (as_user && ::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
  const auto target = dir_ / command.file_name;
  const std::string why = make(node.node, target);
  if (!why.empty()) {
    if (::geteuid() == 0) FAIL() << "cannot make the node to test against: " << why;
    GTEST_SKIP() << why;
  }
  const auto before = identity_of(target);
  const auto link_target = node.node == Node::LinkToDevice ? identity_of(dir_ / "device") : std::nullopt;

  auto args = command.args;
  args.insert(args.end(), {"-o", target.string()});
  std::optional<ProgramCopy> copy;
  if (as_user) {
    copy.emplace();
    ASSERT_EQ(copy->error(), "");
  }
  const auto run = as_user ? run_program(args, kNobody, copy->path().string()) : run_program(args);

  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(target.string()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(node.kind_text), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(identity_of(target), before);
  if (link_target) {
    EXPECT_EQ(identity_of(dir_ / "device"), link_target);
  }
  // Nothing was begun beside it either.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, node.node == Node::LinkToDevice ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryCommandAndNode, OutputPaths,
                         ::testing::Combine(::testing::ValuesIn(kCommands), ::testing::ValuesIn(kNodes),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) ? "_as_user" : "_as_root");
                         });

class ReplacedRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_SOUND_SERVER();
    dir_ = test_support::fresh_test_dir("qor-cli-replace-");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(session_);
  }
  // The test's folder again, empty, for the next row.
  void empty_dir() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // A private session folder of `user` beside the test's folder, as a desktop session gives every user,
  // set as XDG_RUNTIME_DIR while `session` lives: the recordings' holds stay this test's own, apart from
  // those of tests running beside it as the same user.
  void use_session_folder_of(uid_t user, std::optional<test_support::ScopedEnv>& session) {
    session.reset();
    session_ = dir_.parent_path() / (dir_.filename().string() + "-run");
    fs::remove_all(session_);
    fs::create_directory(session_);
    ASSERT_EQ(::chown(session_.c_str(), user, user), 0);
    fs::permissions(session_, fs::perms::owner_all);
    session.emplace("XDG_RUNTIME_DIR", session_.string());
  }
  fs::path dir_;
  fs::path session_;
};

// A recording at the path of an existing file replaces it only once it is whole: one that fails,
// before or after it wrote a fragment, leaves the old file as it was and deletes nothing of the user's;
// one that ends well takes its place and leaves nothing beside it.
TEST_F(ReplacedRecording, AFailureLeavesTheOldFileAsItWas) {
  struct Case {
    const char* name;
    rlim_t limit;  // the largest file the program may write; 0: no limit
    const char* seconds;
    int code;
    bool replaced;
    const char* kept_beside;  // a partial recording left beside the old file, or null
  };
  const Case cases[] = {
      {"fails at once", 100, "600", 1, false, nullptr},
      {"fails after fragments", 1'500'000, "600", 1, false, "old.quorin-new.mp4"},
      {"ends well", 0, "2", 0, true, nullptr},
  };
  const std::string old_text = "an earlier file the user keeps\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    const auto out = dir_ / "old.mp4";
    mux::testing::write_file(out, std::span(reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size()));
    test_support::Running program({"record", "--test-pattern", "--fps", "30", "-d", c.seconds, "-o", out.string()}, c.limit);
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << program.out() << program.err();
    const auto now = mux::testing::read_file(out);
    if (c.replaced) {
      EXPECT_GT(now.size(), old_text.size());
    } else {
      EXPECT_EQ(std::string(now.begin(), now.end()), old_text);
    }
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != out) beside.push_back(e.path().filename().string());
    if (c.kept_beside) {
      EXPECT_EQ(beside, std::vector<std::string>{c.kept_beside});
      EXPECT_NE(program.err().find((dir_ / c.kept_beside).string()), std::string::npos) << program.err();
    } else {
      EXPECT_TRUE(beside.empty()) << beside.front();
    }
  }
}

// The length ffprobe reads from the file's header, in seconds.
double probed_seconds(const fs::path& file) {
  const auto length = audio::testenv::run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}).second;
  return std::stod(length);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One recording per file: a second started while the first writes the same file is refused at its
// start with an error that says why, and the first's file ends whole, at its own length.
TEST_F(ReplacedRecording, ASecondRecordingOfTheSameFileIsRefused) {
  const auto out = dir_ / "same.mp4";
  // The first runs until it is told to end: on a busy machine the second may take seconds to start.
  test_support::Running first({"record", "--test-pattern", "--fps", "30", "-d", "600", "-o", out.string()});
  ASSERT_TRUE(first.wait_until([&] {
    return fs::exists(out) && !mux::testing::fragments_of(mux::testing::read_file(out)).empty();
  })) << first.out() << first.err();
  const auto second = run_program({"record", "--test-pattern", "--fps", "30", "-d", "2", "-o", out.string()});
  EXPECT_EQ(second.code, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("另一個錄製正在寫入"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(out.string()), std::string::npos) << second.err;
  first.signal_with(SIGINT);
  const int status = first.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << first.err();
  const auto file = mux::testing::read_file(out);
  const auto fragments = mux::testing::fragments_of(file);
  ASSERT_FALSE(fragments.empty());
  EXPECT_EQ(fragments.back().end, file.size());
  EXPECT_NEAR(probed_seconds(out), mux::testing::fragment_ends_seconds(file).back(), 0.05);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"same.mp4"});
}

// One recording per file of a user whatever the crash journal can do. In each row the first recording's
// journal cannot be made, or the second's cannot be claimed; the second recording of the same file is still
// refused before it starts (its "錄製中" line never printed), saying why, and the first one's file is
// whole, at its own length, once both have ended. The first says when it runs without a journal.
TEST_F(ReplacedRecording, ASecondRecordingIsRefusedWhateverTheJournalCanDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "two rows run the program as another user: the test must run as root";
  struct Row {
    const char* name;
    std::string file_name;
    std::function<void(const fs::path& out)> setup;
    std::optional<uid_t> first_user;
    std::optional<uid_t> second_user;
    bool unprotected;  // the first recording has no journal
    std::function<void(const fs::path& out)> before_second = [](const fs::path&) {};
    std::function<void(const fs::path& out)> after_second = [](const fs::path&) {};
  };
  std::string cjk_name;
  for (int i = 0; i < 80; ++i) cjk_name += "錄";
  cjk_name += ".mp4";
  ASSERT_EQ(cjk_name.size(), 244u);
  const Row rows[] = {
      {"a 244-byte name", cjk_name, [](const fs::path&) {}, std::nullopt, std::nullopt, false},
      {"a link at the journal's name", "out.mp4",
       [](const fs::path& out) { fs::create_symlink(out.parent_path() / "nowhere", mux::journal::journal_path(out)); },
       std::nullopt, std::nullopt, true},
      {"a folder at the journal's name", "out.mp4",
       [](const fs::path& out) { fs::create_directory(mux::journal::journal_path(out)); }, std::nullopt, std::nullopt,
       true},
      {"another user's 0644 journal in a shared folder", "out.mp4",
       [](const fs::path& out) {
         fs::permissions(out.parent_path(), fs::perms::all | fs::perms::sticky_bit);
         auto journal = mux::journal::Journal::create(out);
         ASSERT_TRUE(journal.write_record(mux::journal::kNothingToCut.committed_len, 0));
         journal.close();
         ASSERT_EQ(::chmod(journal.path().c_str(), 0644), 0);
       },
       kNobody, kNobody, true},
      {"a journal folder the second may not write in", "out.mp4",
       [](const fs::path& out) { ASSERT_EQ(::chown(out.parent_path().c_str(), kNobody, kNobody), 0); }, kNobody,
       kNobody, false,
       [](const fs::path& out) { fs::permissions(out.parent_path(), fs::perms(0555)); },
       [](const fs::path& out) { fs::permissions(out.parent_path(), fs::perms(0755)); }},
  };
  ProgramCopy copy;
  ASSERT_EQ(copy.error(), "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    empty_dir();
    const auto out = dir_ / row.file_name;
    row.setup(out);
    const auto before = names_in(dir_);
    const std::string program = row.first_user || row.second_user ? copy.path().string() : QOR_CLI_PROGRAM;
    std::optional<test_support::ScopedEnv> session;
    if (row.first_user) use_session_folder_of(*row.first_user, session);
    // The first runs until it is told to end, however slowly a busy machine lets the test look at it.
    test_support::Running first({"record", "--test-pattern", "--fps", "30", "-d", "600", "-o", out.string()}, 0,
                                row.first_user, program);
    ASSERT_TRUE(first.wait_until([&] {
      return fs::exists(out) && !mux::testing::fragments_of(mux::testing::read_file(out)).empty();
    })) << first.out() << first.err();
    row.before_second(out);
    const auto second = run_program({"record", "--test-pattern", "--fps", "30", "-d", "2", "-o", out.string()},
                                    row.second_user, program);
    row.after_second(out);
    EXPECT_EQ(second.code, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("另一個錄製正在寫入"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(out.string()), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("錄製中"), std::string::npos) << second.out;
    const auto written = mux::testing::fragments_of(mux::testing::read_file(out)).size();
    first.signal_with(SIGINT);
    const int status = first.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << first.out() << first.err();
    // Still the first one's file, whole: every fragment it had when the second was refused and what it
    // wrote after, its length in its header.
    const auto file = mux::testing::read_file(out);
    const auto fragments = mux::testing::fragments_of(file);
    ASSERT_FALSE(fragments.empty());
    EXPECT_GE(fragments.size(), written);
    EXPECT_EQ(fragments.back().end, file.size());
    EXPECT_NE(first.out().find(fmt::format("、{} 分段、", fragments.size())), std::string::npos) << first.out();
    EXPECT_NEAR(probed_seconds(out), mux::testing::fragment_ends_seconds(file).back(), 0.05);
    EXPECT_EQ(first.out().find("無法建立當機復原記錄") != std::string::npos, row.unprotected) << first.out();
    // Nothing else was left beside it.
    auto after = before;
    if (std::find(after.begin(), after.end(), out.filename().string()) == after.end())
      after.push_back(out.filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(names_in(dir_), after);
  }
}

// Another user can take no recording's place: whatever they hold of the old name, of the file being
// replaced or of the journal's name in a shared folder, a recording of a user who is not root goes on
// and replaces the file. Each squatter holds its piece until the recording has ended.
TEST_F(ReplacedRecording, ASquatterOfAnotherUserDoesNotStopARecording) {
  if (::geteuid() != 0) GTEST_SKIP() << "the squatter and the recorder run as two other users: the test must run as root";
  constexpr uid_t kSquatter = 65533;
  struct Row {
    const char* name;
    std::function<bool(const fs::path& out)> squat;  // run as the squatter; true once it holds its piece
  };
  const Row rows[] = {
      {"the old abstract socket name",
       [](const fs::path& out) {
         struct stat dir {};
         if (::stat(out.parent_path().c_str(), &dir) != 0) return false;
         std::string key(16, '\0');
         const std::uint64_t device = dir.st_dev, inode = dir.st_ino;
         std::memcpy(key.data(), &device, 8);
         std::memcpy(key.data() + 8, &inode, 8);
         key += out.filename().native();
         const auto fnv = [](std::string_view bytes, std::uint64_t hash) {
           for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
           return hash;
         };
         const std::uint64_t first = fnv(key, 0xcbf29ce484222325ull);
         const std::string name = fmt::format("quorin-output/{:016x}{:016x}", first, fnv(key, first ^ 0x9e3779b97f4a7c15ull));
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path + 1, name.data(), name.size());
         return ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
                ::listen(fd, 1) == 0;
       }},
      {"a flock on the file being replaced",
       [](const fs::path& out) {
         const int fd = ::open(out.c_str(), O_RDONLY);
         return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
       }},
      {"the journal's name and the holds it can reach",
       [](const fs::path& out) {
         ::mkdir(fmt::format("/tmp/quorin-holds-{}", kNobody).c_str(), 0777);
         const int fd = ::open(mux::journal::journal_path(out).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
       }},
  };
  ProgramCopy copy;
  ASSERT_EQ(copy.error(), "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    empty_dir();
    fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
    std::optional<test_support::ScopedEnv> session;
    use_session_folder_of(kNobody, session);
    const auto out = dir_ / "meeting.mp4";
    const std::string old_text = "an earlier recording\n";
    std::ofstream(out) << old_text;
    ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);
    fs::permissions(out, fs::perms(0644));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kSquatter) != 0 || ::setuid(kSquatter) != 0) ::_exit(120);
      const char held = row.squat(out) ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    const auto recording =
        run_program({"record", "--test-pattern", "--fps", "30", "-d", "2", "-o", out.string()}, kNobody, copy.path().string());
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    // Only a folder the squatter made: tests beside this one may hold recordings of that user there.
    const fs::path squatted = fmt::format("/tmp/quorin-holds-{}", kNobody);
    struct stat made {};
    if (::lstat(squatted.c_str(), &made) == 0 && made.st_uid == kSquatter) fs::remove_all(squatted);
    EXPECT_EQ(recording.code, 0) << recording.out << recording.err;
    EXPECT_EQ(recording.err.find("另一個錄製正在寫入"), std::string::npos) << recording.err;
    EXPECT_GT(fs::file_size(out), old_text.size());
    EXPECT_FALSE(mux::testing::fragments_of(mux::testing::read_file(out)).empty());
  }
}

// A replace killed while it wrote is found by the next recording into the same folder, whatever its
// name: the cut take is finished at its last whole fragment as NAME_2, the old file stays as it was, and
// the program says where each is before it records.
TEST_F(ReplacedRecording, TheNextRecordingInTheFolderFinishesAReplaceCutShort) {
  const auto keep = dir_ / "keep.mp4";
  const auto beside = dir_ / "keep.quorin-new.mp4";
  const std::string old_text = "the file the user keeps\n";
  std::ofstream(keep) << old_text;
  test_support::Running cut({"record", "--test-pattern", "--fps", "30", "-d", "600", "-o", keep.string()});
  ASSERT_TRUE(cut.wait_until([&] {
    const auto r = mux::journal::read(beside);
    return r && *r && (**r).fragments >= 2;
  })) << cut.out() << cut.err();
  cut.signal_with(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(cut.finish()));

  const auto other = dir_ / "other.mp4";
  const auto next = run_program({"record", "--test-pattern", "--fps", "30", "-d", "1", "-o", other.string()});
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  const auto kept = dir_ / "keep_2.mp4";
  const auto said = next.out.find("上次取代 " + keep.string());
  ASSERT_NE(said, std::string::npos) << next.out;
  EXPECT_NE(next.out.find(kept.string(), said), std::string::npos) << next.out;
  EXPECT_LT(said, next.out.find("錄製中")) << next.out;
  std::ifstream in(keep);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_text);
  EXPECT_GE(mux::testing::fragments_of(mux::testing::read_file(kept)).size(), 2u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"keep.mp4", "keep_2.mp4", "other.mp4"}));
}

// Names of 240 to 255 bytes are recorded, as new files and over earlier ones (the file written beside
// an earlier one until it replaces it has a name cut short to fit); a name whose
// extension leaves no room for that file's is refused before the recording starts, with the reason,
// and the earlier file stays as it was.
TEST_F(ReplacedRecording, NamesOfAnyLegalLengthAreRecordedOrRefusedBeforeTheStart) {
  const std::string old_text = "an earlier file the user keeps\n";
  const auto old_bytes = std::span(reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size());
  // The lengths around the limits: 244 (its journal's name would be 259 bytes), 245 (the first whose
  // replacement's name would pass 255), 251 (whose journal's and replacement's names are both cut), 255.
  // Every length from 240 to 255 is written and replaced by the fragment writer's own test.
  for (const std::size_t bytes : {240u, 244u, 245u, 251u, 255u}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (existing ? " bytes, over an earlier file" : " bytes, a new file"));
      empty_dir();
      const auto out = dir_ / name_of(bytes, ".mp4");
      if (existing) mux::testing::write_file(out, old_bytes);
      const auto run = run_program({"record", "--test-pattern", "--fps", "30", "-d", "1", "-o", out.string()});
      ASSERT_EQ(run.code, 0) << run.out << run.err;
      EXPECT_EQ(mux::testing::fragments_of(mux::testing::read_file(out)).size(), 1u);
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{out.filename().string()});
    }
  }
  empty_dir();
  const auto out = dir_ / ("a." + std::string(250, 'x'));
  mux::testing::write_file(out, old_bytes);
  const auto run = run_program({"record", "--test-pattern", "--fps", "30", "-d", "1", "-o", out.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("副檔名太長"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(out.string()), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(mux::testing::read_file(out), std::vector<std::uint8_t>(old_bytes.begin(), old_bytes.end()));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{out.filename().string()});
}

// A recording into a folder that is not there yet makes the folder: nothing is held or looked for in a
// folder that does not exist.
TEST_F(ReplacedRecording, AFolderNotThereYetIsMade) {
  const auto out = dir_ / "new" / "folder" / "rec.mp4";
  const auto run = run_program({"record", "--test-pattern", "--fps", "30", "-d", "1", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(mux::testing::fragments_of(mux::testing::read_file(out)).size(), 1u);
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"rec.mp4"});
}

// A recording over an earlier file keeps what the user set on it: a private file stays private, and a
// link stays a link whose file, in another folder, gets the recording.
TEST_F(ReplacedRecording, TheModeStaysAndALinkStaysALink) {
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    fs::path asked;
    fs::path written;
    bool link;
  };
  const Case cases[] = {
      {"a private file", dir_ / "private.mp4", dir_ / "private.mp4", false},
      {"a link to a file elsewhere", dir_ / "link.mp4", elsewhere / "real.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(c.written) << "an earlier file the user keeps\n";
    ASSERT_EQ(::chmod(c.written.c_str(), 0600), 0);
    if (c.link) fs::create_symlink(c.written, c.asked);
    const auto run = run_program({"record", "--test-pattern", "--fps", "30", "-d", "1", "-o", c.asked.string()});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(fs::is_symlink(c.asked), c.link);
    EXPECT_FALSE(mux::testing::fragments_of(mux::testing::read_file(c.written)).empty());
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// The screenshot's file name chooses its format: JPEG for .jpg and .jpeg, PNG for .png and for no
// extension; any other extension is refused before anything is captured, and nothing is written.
TEST(ShotFormat, TheFileNameChoosesTheFormat) {
  QOR_REQUIRE_X_TEST_ENV();
  const auto dir = test_support::fresh_test_dir("qor-cli-shotfmt-");
  struct Case {
    const char* name;
    const char* magic;  // the file's first bytes; null: refused
  };
  const Case cases[] = {
      {"x.jpg", "\xFF\xD8\xFF"}, {"x.JPEG", "\xFF\xD8\xFF"}, {"x.png", "\x89PNG\r\n\x1a\n"},
      {"x", "\x89PNG\r\n\x1a\n"}, {"x.bmp", nullptr},        {"x.webp", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir / c.name;
    const auto run = run_program({"shot", "-o", out.string()});
    if (!c.magic) {
      EXPECT_EQ(run.code, 1);
      EXPECT_NE(run.err.find("不支援的圖檔副檔名「" + out.extension().string() + "」"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(run.code, 0) << run.err;
    const auto bytes = mux::testing::read_file(out);
    const std::string magic(c.magic);
    ASSERT_GE(bytes.size(), magic.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(magic.size())), magic);
    const auto decoded = shot::image_codec::decode_image(out);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->width, 960u);
    EXPECT_EQ(decoded->height, 1080u);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 4u);  // the four written, no temporary file left over
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::cli
