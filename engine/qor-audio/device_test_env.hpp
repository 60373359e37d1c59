#pragma once
// Test helpers around the private PulseAudio server of scripts/test-env: modules loaded for one test
// and sound played into a sink with pacat.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor-core/child_reap_test.hpp"

extern char** environ;

namespace qor::audio::testenv {

// Fails inside the test environment when the server is missing, skips outside it.
#define QOR_REQUIRE_SOUND_SERVER()                                                       \
  do {                                                                                   \
    if (std::getenv("PULSE_SERVER") == nullptr) {                                        \
      if (std::getenv("QOR_TEST_ENV") != nullptr) FAIL() << "PULSE_SERVER is not set";  \
      GTEST_SKIP() << "needs the sound server of scripts/test-env";                      \
    }                                                                                    \
  } while (0)

inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1, int stderr_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs a command to its end; its exit status and standard output.
inline std::pair<int, std::string> run(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, {}};
  const pid_t pid = spawn(args, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[256];
  // A command that asks a stopped server waits as long as it is stopped: 30 s bound it, and it is killed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  auto status = core::testing::reap_within(pid, std::max(left, std::chrono::milliseconds(0)));
  if (!status) status = core::testing::kill_and_reap(pid);
  const int code = status.value_or(-1);
  return {status && WIFEXITED(code) ? WEXITSTATUS(code) : -1, out};
}

// The decoded samples of audio track `stream` of a recording, mixed down to one channel, in order;
// empty when ffmpeg cannot read it.
inline std::vector<std::int16_t> decoded_mono(const std::filesystem::path& file, int stream) {
  const auto pcm = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map",
                        "0:a:" + std::to_string(stream), "-ac", "1", "-f", "s16le", "-"})
                       .second;
  std::vector<std::int16_t> out(pcm.size() / sizeof(std::int16_t));
  std::memcpy(out.data(), pcm.data(), out.size() * sizeof(std::int16_t));
  return out;
}

// A server module loaded for the lifetime of this object.
class LoadedModule {
 public:
  explicit LoadedModule(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "load-module"});
    auto [status, out] = run(args);
    if (status == 0) index_ = std::atoi(out.c_str());
  }
  ~LoadedModule() {
    if (index_ >= 0) run({"pactl", "unload-module", std::to_string(index_)});
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool ok() const { return index_ >= 0; }

 private:
  int index_ = -1;
};

// A null sink of the test's own that runs on short periods from the start, as a sound card does and as
// the test environment's sinks do: a quiet low-latency stream plays into it while it lives, and the sink
// is restarted once that stream is in, since a new latency waits for the block under way to end.
class NullSink {
 public:
  explicit NullSink(std::string name)
      : name_(std::move(name)), module_({"module-null-sink", "sink_name=" + name_, "rate=48000", "channels=2"}) {
    if (!module_.ok()) return;
    const std::string stream = "keep-awake-" + name_;
    keep_awake_ = spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                         "--latency-msec=20", "--stream-name=" + stream, "-d", name_, "/dev/zero"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (keep_awake_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (run({"pactl", "list", "sink-inputs"}).second.find('"' + stream + '"') != std::string::npos) {
        ready_ = run({"pactl", "suspend-sink", name_, "1"}).first == 0 &&
                 run({"pactl", "suspend-sink", name_, "0"}).first == 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The stream goes first: the server would move it onto the shared default sink.
  ~NullSink() {
    if (keep_awake_ > 0) {
      core::testing::end_child(keep_awake_);
    }
  }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;
  bool ok() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  LoadedModule module_;
  pid_t keep_awake_ = -1;
  bool ready_ = false;
};

// Plays raw interleaved samples from a file into a sink until destroyed. It asks for a desktop
// player's latency unless told otherwise: a null sink runs at the latency its clients ask for, and a
// player asking for none makes it render (and its monitor deliver) in 2-second blocks. On a sink that
// runs on short periods anyway (a `NullSink`, the environment's), a longer buffer keeps a player on a
// busy machine from running dry. A latency of 0 asks for none: the server's default buffer, as paplay,
// browsers and music players use, which leaves a sink of its own at a latency of one to two seconds.
class Player {
 public:
  Player(const std::string& sink, const std::string& format, int rate, int channels, const void* data,
         std::size_t bytes, const std::string& channel_map = {}, int latency_msec = 20) {
    path_ = testing::TempDir() + "qor_play_" + std::to_string(getpid()) + "_" + std::to_string(counter()++);
    std::ofstream(path_, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    std::vector<std::string> args = {"pacat", "--playback", "--raw", "-v", "-d", sink, "--format=" + format,
                                     "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels)};
    if (latency_msec > 0) args.push_back("--latency-msec=" + std::to_string(latency_msec));
    if (!channel_map.empty()) args.push_back("--channel-map=" + channel_map);
    args.push_back(path_);
    const int log = ::open(log_path().c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    pid_ = spawn(args, -1, log);
    if (log >= 0) ::close(log);
  }
  // Waits until the server plays the stream (its first samples are in the sink); false if it never does.
  bool wait_started(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      std::ifstream in(log_path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("Stream started") != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // How often the player ran dry so far: the sink then played silence that was never in the sound.
  // A busy machine can starve a player with so small a buffer.
  int underruns() const {
    std::ifstream in(log_path());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("underrun") != std::string::npos;
    return n;
  }
  ~Player() {
    core::testing::end_child(pid_);
    std::remove(path_.c_str());
    std::remove(log_path().c_str());
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string log_path() const { return path_ + ".log"; }
  std::string path_;
  pid_t pid_ = -1;
};

// Points the library at another server for one test.
class ServerOverride {
 public:
  explicit ServerOverride(const std::string& value) {
    if (const char* v = std::getenv("PULSE_SERVER")) saved_ = v;
    setenv("PULSE_SERVER", value.c_str(), 1);
  }
  ~ServerOverride() {
    if (saved_) setenv("PULSE_SERVER", saved_->c_str(), 1);
    else unsetenv("PULSE_SERVER");
  }
  ServerOverride(const ServerOverride&) = delete;
  ServerOverride& operator=(const ServerOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Serialises the tests that play into, measure or change the volume of the test server's shared
// devices (the default sink and source among them): ctest runs tests in parallel on one server.
class SharedDevicesLock {
 public:
  SharedDevicesLock() {
    const char* dir = std::getenv("QOR_TEST_ENV_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/quorin-shared-devices.lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~SharedDevicesLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedDevicesLock(const SharedDevicesLock&) = delete;
  SharedDevicesLock& operator=(const SharedDevicesLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether the test environment runs PipeWire's PulseAudio server rather than PulseAudio.
inline bool pipewire_server() {
  const char* v = std::getenv("QOR_SOUND_SERVER");
  return v != nullptr && std::string(v) == "pipewire";
}

// A sound server of the test's own with one null sink `doomed`, which the test may kill: of the same
// kind as the test environment's (PulseAudio, or pipewire-pulse with PipeWire and WirePlumber).
class PrivateServer {
 public:
  PrivateServer() {
    char pattern[] = "/tmp/qor-pulse-XXXXXX";
    if (const char* made = mkdtemp(pattern)) dir_ = made;
    if (dir_.empty()) return;
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    // Not on the test environment's bus, where its own server holds the sound server's names: PulseAudio
    // runs on none, WirePlumber (which sets the default sink for pipewire-pulse) needs one of its own.
    std::string bus = "disabled:";
    if (pipewire_server()) {
      bus = "unix:path=" + dir_ + "/bus";
      helpers_.push_back(spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}));
      for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/bus"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const std::vector<std::string> env = {"env", "XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_ + "/home",
                                          "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                                          "XDG_STATE_HOME=" + dir_ + "/home/.local/state",
                                          "DBUS_SESSION_BUS_ADDRESS=" + bus};
    const auto with_env = [&](std::vector<std::string> args) {
      args.insert(args.begin(), env.begin(), env.end());
      return args;
    };
    if (pipewire_server()) {
      socket_ = dir_ + "/run/pulse/native";
      helpers_.push_back(spawn(with_env({"pipewire"})));
      for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/run/pipewire-0"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      helpers_.push_back(spawn(with_env({"wireplumber"})));
      pid_ = spawn(with_env({"pipewire-pulse"}));
    } else {
      socket_ = dir_ + "/socket";
      std::ofstream(dir_ + "/test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_
                                       << "\nload-module module-null-sink sink_name=doomed rate=48000 channels=2\n"
                                       << "set-default-sink doomed\n";
      pid_ = spawn(with_env({"pulseaudio", "-n", "-F", dir_ + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                             "--log-target=file:" + dir_ + "/log"}));
    }
    const auto pactl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"env", "PULSE_SERVER=" + server(), "pactl"});
      return run(args).first == 0;
    };
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (pactl({"info"})) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ready_ && pipewire_server()) {
      ready_ = pactl({"load-module", "module-null-sink", "sink_name=doomed", "rate=48000", "channels=2"});
      // The server makes the sink as it goes: it becomes the default once it is there.
      bool is_default = false;
      for (int i = 0; ready_ && !is_default && i < 200; ++i) {
        pactl({"set-default-sink", "doomed"});
        const auto [status, name] = run({"env", "PULSE_SERVER=" + server(), "pactl", "get-default-sink"});
        is_default = status == 0 && name.starts_with("doomed");
        if (!is_default) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ready_ = is_default;
    }
  }
  ~PrivateServer() {
    kill_now();
    stop_helpers();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + socket(); }
  pid_t pid() const { return pid_; }
  // Kills the server its clients talk to, at once.
  void kill_now() {
    core::testing::kill_and_reap(pid_);
    pid_ = -1;
  }

 private:
  void stop_helpers() {
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
      if (*it <= 0) continue;
      ::kill(*it, SIGTERM);
      waitpid(*it, nullptr, 0);
    }
    helpers_.clear();
  }
  std::string socket() const { return socket_; }
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  // PipeWire and WirePlumber behind a pipewire-pulse server, stopped after it.
  std::vector<pid_t> helpers_;
  bool ready_ = false;
};

}  // namespace qor::audio::testenv
