#pragma once
// Test fixtures: media files made by the ffmpeg program in a private temporary folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qor::media_fixture {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-media-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs ffmpeg (quiet, overwriting) with `args`; `feed`, when given, writes the program's standard input
// through the descriptor it receives. True when ffmpeg exits with 0.
inline bool run_ffmpeg(const std::vector<std::string>& args, const std::function<void(int)>& feed = {}) {
  std::vector<std::string> all{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  if (!feed) all.push_back("-nostdin");
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (feed) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (feed) {
    close(in_pipe[0]);
    if (spawned == 0) {
      // A program that stops reading early must fail the fixture, not kill the test.
      signal(SIGPIPE, SIG_IGN);
      feed(in_pipe[1]);
    }
    close(in_pipe[1]);
  }
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes all of `bytes` to `fd`; false when the reader went away.
inline bool write_all(int fd, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qor::media_fixture

namespace qor::media_fixture {

// A damaged or foreign file and whether reading it must fail.
struct MangledFile {
  std::string name;
  std::filesystem::path path;
  bool must_fail = true;
};

// Files that a recording reader meets in the wild, made from a good plain MP4 (index at the end) and a
// good fragmented one: empty, foreign, cut short at several points, overwritten in the middle.
inline std::vector<MangledFile> make_mangled_corpus(const TempDir& dir, const std::filesystem::path& plain,
                                                    const std::filesystem::path& fragmented) {
  std::vector<MangledFile> corpus;
  const auto add = [&](std::string name, std::string_view bytes, bool must_fail) {
    const auto path = dir / name;
    write_bytes(path, bytes);
    corpus.push_back({std::move(name), path, must_fail});
  };
  const std::string good = read_bytes(plain);
  const std::string frag = read_bytes(fragmented);
  add("empty.mp4", "", true);
  add("words.mp4", "This is a note, not a recording.\n", true);
  std::string noise(65536, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  add("noise.mp4", noise, true);
  add("playlist.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/dev/zero\n#EXT-X-ENDLIST\n", true);
  for (int percent : {1, 10, 50, 99}) {
    // The index sits at the end: only a cut inside it may leave enough of it to read.
    add("plain_cut" + std::to_string(percent) + ".mp4", std::string_view(good).substr(0, good.size() * percent / 100),
        percent < 99);
  }
  for (int percent : {1, 30, 70, 99}) {
    // What comes before the cut is still a readable file (at 1 %: streams without samples).
    add("frag_cut" + std::to_string(percent) + ".mp4", std::string_view(frag).substr(0, frag.size() * percent / 100),
        false);
  }
  for (const std::string* source : {&good, &frag}) {
    std::string scrambled = *source;
    for (std::size_t i = scrambled.size() / 3; i < scrambled.size() * 2 / 3; i += 7) scrambled[i] ^= 0x5A;
    add(source == &good ? "plain_scrambled.mp4" : "frag_scrambled.mp4", scrambled, false);
  }
  std::string big_box = frag;
  // Box sizes that point far beyond the end of the file.
  for (std::size_t at = 0; at + 8 <= big_box.size(); ++at) {
    if (big_box.compare(at + 4, 4, "moof") == 0 || big_box.compare(at + 4, 4, "trak") == 0) {
      big_box[at] = '\x7f';
    }
  }
  add("frag_huge_boxes.mp4", big_box, false);
  return corpus;
}

}  // namespace qor::media_fixture
