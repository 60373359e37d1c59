#pragma once
// Audio endpoints on the PulseAudio sound server: sinks stand for playback endpoints, sources that are
// not monitors for capture endpoints; ids are server names, names are descriptions.

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qor-core/errors.hpp"

struct pa_mainloop;
struct pa_context;

namespace qor::audio::device {

// The side of the audio an endpoint or track serves.
enum class AudioRole : std::uint8_t { System = 0, Mic = 1 };

std::string_view debug_text(AudioRole role);

// One endpoint as shown to the user.
struct AudioDevice {
  std::string id;
  std::string name;
  AudioRole role = AudioRole::System;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;
};

// Shown for an endpoint whose description is missing, empty or not UTF-8.
inline constexpr std::string_view kUnnamedDevice = "（未命名裝置）";

// How long any single exchange with the sound server may take before it counts as unreachable.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};

// One connection to the sound server, driven by a mainloop that only its owner iterates.
class PulseConnection {
 public:
  // Connects without spawning a server; a missing or silent server is an error within kServerTimeout.
  static core::Result<PulseConnection> connect();

  PulseConnection(PulseConnection&&) noexcept;
  PulseConnection& operator=(PulseConnection&&) noexcept;
  ~PulseConnection();

  pa_mainloop* mainloop() const;
  pa_context* context() const;

  // Runs the loop until `done()` holds; an error when the connection breaks or `timeout` passes.
  core::Status run_until(const std::function<bool()>& done,
                         std::chrono::microseconds timeout = kServerTimeout) const;
  // Dispatches whatever is ready without blocking; an error when the connection is gone.
  core::Status dispatch_pending() const;
  // The context's last error as a platform error.
  core::EngineError last_error() const;

 private:
  struct Impl;
  explicit PulseConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An opened endpoint: the connection it was found on and what recording from it needs.
struct Endpoint {
  PulseConnection connection;
  std::string id;                          // sink name (System) or source name (Mic)
  std::optional<std::string> description;  // as the server reports it
  AudioRole role = AudioRole::System;
  std::string record_source;  // the source to record: the sink's monitor for System
  // The device was in use when it was opened: a sink something plays into, a source something
  // records from. Its sound flows, so a stream on it delivers once the device's next block is done.
  bool running = false;
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
};

// Endpoints of the role: the default first, then by name in UTF-8 byte order.
core::Result<std::vector<AudioDevice>> list_devices(AudioRole role);
// The server's default endpoint of the role, `is_default` set.
core::Result<AudioDevice> default_device(AudioRole role);
// The endpoint's description when it has a usable one.
std::optional<std::string> friendly_name(const Endpoint& endpoint);
core::Result<std::string> device_id(const Endpoint& endpoint);
// The endpoint with that id; with no or an empty id, or an id that does not open (WARN), the default.
core::Result<Endpoint> open_endpoint(const std::optional<std::string>& device_id, AudioRole role);

// Stable order of a device list: defaults before the others, then names compared byte by byte.
void order_devices(std::vector<AudioDevice>& devices);

}  // namespace qor::audio::device

template <>
struct fmt::formatter<qor::audio::device::AudioRole> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qor::audio::device::AudioRole role, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qor::audio::device::debug_text(role), ctx);
  }
};
