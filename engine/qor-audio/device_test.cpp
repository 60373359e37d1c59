/*
 * Checks how devices are ordered, listed, picked as default and opened as endpoints. The ordering
 * test needs no server and works on made-up devices. The rest go through the `PULSE_SERVER`
 * environment variable: either the test environment's server with its fixed `quorin_` devices, or
 * one that a `ServerOverride` points to until its scope ends. The fallback test also reads the
 * in-memory log, which it empties before its first case and again in each one.
 */
#include "qor-audio/device.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>

#include "qor-audio/device_test_env.hpp"
#include "qor-core/log.hpp"

namespace qor::audio::device {
namespace {

using core::ErrorKind;

std::vector<std::string> names_of(const std::vector<AudioDevice>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.name);
  return out;
}

// Names compare by their UTF-8 bytes, not by locale: "Z" (0x5A) comes before "a" (0x61), and "喇"
// (lead byte 0xE5) before the full-width "Ｚ" (0xEF). The default flag outranks the name, so Beta
// comes before Alpha when Beta is the default.
TEST(DeviceOrder, DefaultFirstThenNameBytesStable) {
  struct Case {
    const char* what;
    std::vector<AudioDevice> in;
    std::vector<std::string> expected;
  };
  const auto dev = [](const char* id, const char* name, bool def = false) {
    return AudioDevice{id, name, AudioRole::System, def};
  };
  const Case cases[] = {
      {"default first", {dev("a", "Alpha"), dev("b", "Beta", true)}, {"Beta", "Alpha"}},
      {"prefix first", {dev("a", "Speakers 2"), dev("b", "Speakers")}, {"Speakers", "Speakers 2"}},
      {"upper Z before lower a", {dev("a", "abc"), dev("b", "Zed")}, {"Zed", "abc"}},
      {"ASCII before CJK and full-width",
       {dev("a", "喇叭"), dev("b", "Ｚ"), dev("c", "zz")},
       {"zz", "喇叭", "Ｚ"}},
      {"unnamed sorts under its text", {dev("a", "（未命名裝置）"), dev("b", "Mic")}, {"Mic", "（未命名裝置）"}},
      {"no default: by name alone", {dev("a", "b"), dev("b", "a")}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto devices = c.in;
    order_devices(devices);
    EXPECT_EQ(names_of(devices), c.expected);
  }
  // Equal names keep the server's order.
  std::vector<AudioDevice> same = {dev("first", "Same"), dev("second", "Same"), dev("third", "Same")};
  // With equal names and no default, only a stable sort keeps the ids in the order they came in.
  order_devices(same);
  EXPECT_EQ(same[0].id, "first");
  EXPECT_EQ(same[1].id, "second");
  EXPECT_EQ(same[2].id, "third");
}

// Only the devices of the test environment itself; other tests may load theirs meanwhile.
std::vector<AudioDevice> env_devices(const std::vector<AudioDevice>& ds) {
  std::vector<AudioDevice> out;
  // Copying keeps the relative order, so the filtered list still shows how `list_devices` sorted
  // it.
  std::copy_if(ds.begin(), ds.end(), std::back_inserter(out),
               [](const AudioDevice& d) { return d.id.starts_with("quorin_"); });
  return out;
}

TEST(DeviceServer, ListsSinksAndNonMonitorSourcesDefaultFirst) {
  // The macro skips or fails by returning from the function it stands in, so it has to be in the
  // test body itself, ahead of any server call.
  QOR_REQUIRE_SOUND_SERVER();
  auto sinks = list_devices(AudioRole::System);
  ASSERT_TRUE(sinks.has_value()) << sinks.error().to_string();
  const std::vector<AudioDevice> expected_sinks = {
      {"quorin_speakers", "Speakers", AudioRole::System, true},
      {"quorin_headphones", "Headphones", AudioRole::System, false},
      {"quorin_mic_feed", "MicFeed", AudioRole::System, false},
  };
  EXPECT_EQ(env_devices(*sinks), expected_sinks);
  // Checked on the unfiltered list: the default must lead even when other tests' sinks are loaded.
  EXPECT_EQ(sinks->front(), expected_sinks.front());

  auto sources = list_devices(AudioRole::Mic);
  ASSERT_TRUE(sources.has_value()) << sources.error().to_string();
  const std::vector<AudioDevice> expected_sources = {{"quorin_mic", "Microphone", AudioRole::Mic, true}};
  EXPECT_EQ(env_devices(*sources), expected_sources);
  for (const auto& s : *sources) EXPECT_FALSE(s.id.ends_with(".monitor")) << s.id;
}

TEST(DeviceServer, DefaultDevicePerRole) {
  QOR_REQUIRE_SOUND_SERVER();
  auto sys = default_device(AudioRole::System);
  ASSERT_TRUE(sys.has_value()) << sys.error().to_string();
  EXPECT_EQ(*sys, (AudioDevice{"quorin_speakers", "Speakers", AudioRole::System, true}));
  auto mic = default_device(AudioRole::Mic);
  ASSERT_TRUE(mic.has_value()) << mic.error().to_string();
  EXPECT_EQ(*mic, (AudioDevice{"quorin_mic", "Microphone", AudioRole::Mic, true}));
}

TEST(DeviceServer, MonitorAsDefaultSourceIsNoMicrophone) {
  // A server with one sink and no source names the sink's monitor as its default source.
  testenv::PrivateServer server;
  ASSERT_TRUE(server.ready());
  // Declared after the server, so it is destroyed first: the variable is restored before the
  // private server is killed.
  testenv::ServerOverride use(server.server());
  auto mic = default_device(AudioRole::Mic);
  ASSERT_FALSE(mic.has_value()) << mic->name;
  EXPECT_EQ(mic.error().kind(), ErrorKind::SourceNotFound);
  auto ep = open_endpoint(std::nullopt, AudioRole::Mic);
  ASSERT_FALSE(ep.has_value()) << ep->record_source;
  EXPECT_EQ(ep.error().kind(), ErrorKind::SourceNotFound);
  // Having no microphone must not stop system sound from being recorded, as that is read from the
  // sink's monitor.
  auto sys = open_endpoint(std::nullopt, AudioRole::System);
  ASSERT_TRUE(sys.has_value()) << sys.error().to_string();
  EXPECT_EQ(sys->record_source, "doomed.monitor");
}

TEST(DeviceServer, OpenEndpointByIdOrFallsBackToDefault) {
  QOR_REQUIRE_SOUND_SERVER();
  log::install_memory(*log::Filter::parse("info"));
  // Drops lines logged earlier, which the first case would otherwise count as its own.
  log::take_memory_lines();
  struct Case {
    std::optional<std::string> id;
    AudioRole role;
    const char* expected_id;
    const char* expected_source;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, AudioRole::System, "quorin_speakers", "quorin_speakers.monitor", false},
      {std::string(), AudioRole::System, "quorin_speakers", "quorin_speakers.monitor", false},
      {"quorin_headphones", AudioRole::System, "quorin_headphones", "quorin_headphones.monitor", false},
      {"no_such_device", AudioRole::System, "quorin_speakers", "quorin_speakers.monitor", true},
      {std::nullopt, AudioRole::Mic, "quorin_mic", "quorin_mic", false},
      {"quorin_speakers", AudioRole::Mic, "quorin_mic", "quorin_mic", true},  // a sink is no microphone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    auto ep = open_endpoint(c.id, c.role);
    ASSERT_TRUE(ep.has_value()) << ep.error().to_string();
    EXPECT_EQ(device_id(*ep).value(), c.expected_id);
    EXPECT_EQ(ep->record_source, c.expected_source);
    EXPECT_TRUE(friendly_name(*ep).has_value());
    EXPECT_EQ(ep->sample_spec.rate, 48000u);
    // Taking the lines leaves none for the next case. A case without an id searches for a bare
    // "device_id=", which would also match the warning left by "no_such_device".
    const auto lines = log::take_memory_lines();
    const auto warned = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("指定的音訊裝置不存在，改用系統預設") != std::string::npos &&
             l.find("device_id=" + c.id.value_or("")) != std::string::npos && l.find("error=") != std::string::npos;
    });
    EXPECT_EQ(warned, c.warns ? 1 : 0);
  }
}

TEST(DeviceServer, MissingOrSilentServerIsAnErrorInBoundedTime) {
  using clock = std::chrono::steady_clock;
  {
    testenv::ServerOverride missing("unix:/nonexistent/quorin-no-server");
    const auto t0 = clock::now();
    auto list = list_devices(AudioRole::System);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), ErrorKind::Platform);
    auto def = default_device(AudioRole::Mic);
    ASSERT_FALSE(def.has_value());
    auto ep = open_endpoint(std::nullopt, AudioRole::System);
    ASSERT_FALSE(ep.has_value());
    // One bound covers all three calls together, so none of them may sit out a long timeout.
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(2));
  }
  {
    // A socket that accepts connections into its backlog but never answers.
    const std::string path = testing::TempDir() + "qor_silent_" + std::to_string(getpid());
    // `bind` fails if the path already exists, as it would after an aborted run with the same
    // process id.
    std::remove(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog without an `accept`, so the client
    // connects and then waits for a reply that never comes.
    ASSERT_EQ(listen(fd, 4), 0);
    testenv::ServerOverride silent("unix:" + path);
    const auto t0 = clock::now();
    auto list = list_devices(AudioRole::Mic);
    const auto took = clock::now() - t0;
    // Closed and removed before the assertions, since a failing `ASSERT` returns at once and would
    // leave both behind.
    close(fd);
    std::remove(path.c_str());
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), ErrorKind::Platform);
    // The lower bound shows that the call really waited on the silent socket instead of failing
    // early, with 100 ms of tolerance; the upper one shows that the timeout ends the wait.
    EXPECT_GE(took, kServerTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(took, kServerTimeout + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace qor::audio::device
