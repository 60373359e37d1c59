#include "qor-core/output_target.hpp"

#include "qor-core/as_nobody_test.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace qor::core::output_target {
namespace {

namespace fs = std::filesystem;
using core::testing::as_nobody;
using core::testing::kNobody;

class OutputTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qor-output-target-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
    fs::remove_all(dir_);
  }
  void make_socket(const fs::path& p) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  fs::path dir_;
  int socket_ = -1;
};

// What is at the path decides: nothing or a regular file (also through a link, or a dangling link) may
// be written; anything else is refused with the path and what is there named.
TEST_F(OutputTarget, OnlyARegularFileOrNothingMayBeWritten) {
  // A device node of the test's own: the system's are never pointed at.
  const bool have_device = ::mknod((dir_ / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (!have_device && ::geteuid() == 0) FAIL() << "mknod: " << std::strerror(errno);
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  make_socket(dir_ / "socket");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
  if (have_device) fs::create_symlink(dir_ / "device", dir_ / "link-to-device");

  struct Case {
    const char* name;
    const char* refusal;  // a piece of the refusal, or null when the path may be written
  };
  std::vector<Case> cases = {
      {"missing", nullptr},          {"file", nullptr},
      {"link-to-file", nullptr},     {"dangling", nullptr},
      {"folder", "是資料夾"},        {"fifo", "是具名管道（FIFO）"},
      {"socket", "是socket"},        {"link-to-folder", "是資料夾（它是連到 "},
      {"file/inside", "輸出資料夾 "}, {"missing-folder/new", nullptr},
  };
  if (have_device) {
    cases.push_back({"device", "是字元裝置"});
    cases.push_back({"link-to-device", "是字元裝置（它是連到 "});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    const auto checked = check_file(path);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    const auto text = checked.error().to_string();
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    EXPECT_NE(text.find(fs::path(c.name).parent_path().empty() ? path.string() : path.parent_path().string()),
              std::string::npos)
        << text;
  }
}

// A folder setting: a folder, a link to one or nothing yet is fine; a file, a pipe or a device is not.
TEST_F(OutputTarget, AFolderMustBeAFolderOrMissing) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "folder");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, bool> cases[] = {
      {"folder", true}, {"link", true}, {"missing", true}, {"file", false}, {"fifo", false}};
  for (const auto& [name, fine] : cases) {
    SCOPED_TRACE(name);
    const auto checked = check_folder(dir_ / name);
    EXPECT_EQ(checked.has_value(), fine);
    if (!fine) {
      EXPECT_NE(checked.error().to_string().find((dir_ / name).string()), std::string::npos);
    }
  }
}

// Links are followed to the file they lead to, through relative links and chains; a link to nothing
// names the place where the new file goes.
TEST_F(OutputTarget, ALinkResolvesToWhereItLeads) {
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "real") << "x";
  fs::create_symlink("sub/real", dir_ / "relative");
  fs::create_symlink(dir_ / "relative", dir_ / "chain");
  fs::create_symlink("nowhere", dir_ / "sub" / "dangling");
  const std::pair<const char*, fs::path> cases[] = {{"relative", dir_ / "sub" / "real"},
                                                    {"chain", dir_ / "sub" / "real"},
                                                    {"sub/dangling", dir_ / "sub" / "nowhere"},
                                                    {"plain", dir_ / "plain"}};
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    auto r = resolve_file(dir_ / name);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(fs::weakly_canonical(r->path), fs::weakly_canonical(expected));
    EXPECT_EQ(r->existing.has_value(), fs::exists(expected));
  }
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  EXPECT_FALSE(resolve_file(dir_ / "loop"));
}

// A finished file goes over the file found at the start only, or onto a place still free; a file put
// there meanwhile stays and the finished one is left where it was.
TEST_F(OutputTarget, TheRenameGoesOnlyOverTheFileFoundAtTheStart) {
  struct Case {
    const char* name;
    bool existed;   // a file was there at the start
    bool swapped;   // another file took the place meanwhile
    bool placed;
  };
  const Case cases[] = {
      {"the same file", true, false, true},
      {"a file put in its place", true, true, false},
      {"a free place", false, false, true},
      {"a file put in the free place", false, true, false},
  };
  const auto target = dir_ / "target";
  const auto fresh = dir_ / "fresh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.existed) std::ofstream(target) << "old";
    auto found = resolve_file(target);
    ASSERT_TRUE(found);
    if (c.swapped) {
      std::ofstream(dir_ / "other") << "other";
      fs::rename(dir_ / "other", target);
    }
    std::ofstream(fresh) << "new";
    const auto placed = rename_into_place(fresh, *found);
    EXPECT_EQ(placed.has_value(), c.placed);
    std::ifstream in(target);
    std::string now;
    in >> now;
    EXPECT_EQ(now, c.placed ? "new" : "other");
    EXPECT_EQ(fs::exists(fresh), !c.placed);
  }
}

// Names beside a file keep to the folder's limit: as they are when they fit, else cut at a character
// and marked with a hash of the whole stem, so that two long stems give two names; nothing when the
// rest alone does not fit.
TEST_F(OutputTarget, NamesBesideAFileKeepToTheLimit) {
  EXPECT_EQ(name_limit(dir_), 255u);
  EXPECT_EQ(name_beside("keep", ".quorin-new", ".mp4", 255), "keep.quorin-new.mp4");
  std::string stem;
  while (stem.size() < 250) stem += "錄";
  const auto a = name_beside(stem, ".quorin-new", ".mp4", 255);
  const auto b = name_beside(stem + "x", ".quorin-new", ".mp4", 255);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& name : {*a, *b}) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".quorin-new.mp4")) << name;
    EXPECT_TRUE(name.starts_with("錄錄")) << name;
    std::ofstream(dir_ / name) << "x";  // a name the file system takes
    EXPECT_TRUE(fs::exists(dir_ / name));
  }
  EXPECT_FALSE(name_beside("a", ".quorin-new", "." + std::string(250, 'x'), 255));
}

// A replacement taken over by another user keeps the old file's bits where it keeps its owner and
// group; where the system gives it the user's own group instead, that group gets no more than the old
// group and everyone else both had, and the old owner, now one of the others, no more than before.
TEST_F(OutputTarget, AReplacementIsNeverMoreOpenThanTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking over another user's file needs a second user: the test runs as root";
  fs::permissions(dir_, fs::perms::all);
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;  // of the old file, owned by root
    mode_t expected;
  };
  const Case cases[] = {
      {"a group the user is not in", 0660, 0, 0600},
      {"readable by all, written by the group", 0664, 0, 0644},
      {"the user's own group", 0660, kNobody, 0660},
      {"closed to the group, open to others", 0604, 0, 0604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = dir_ / "replacement";
    fs::remove(made);
    const FileIdentity old{0, 0, static_cast<mode_t>(S_IFREG | c.mode), 0, c.group};
    ASSERT_EQ(as_nobody([&] {
                const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return fd >= 0 && take_over_access(fd, old) ? 0 : 1;
              }),
              0);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(st.st_gid, kNobody);
  }
}

}  // namespace
}  // namespace qor::core::output_target
