#include "qor-audio/pulse_capture.hpp"

#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "qor-audio/device.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"

namespace qor::audio::pulse_capture {

using core::EngineError;
using core::Result;
using core::fail;

namespace {

constexpr std::string_view kTarget = "qor_audio::pulse_capture";
// The server-side buffer that absorbs late reads. The stream runs from the moment it is ready, while
// its owner still makes the encoder (hundreds of milliseconds on a busy machine, and the recording does
// not wait for it) and while a starved thread sleeps: what a short buffer overflows with is the sound
// the recording should have.
constexpr pa_usec_t kBufferUsec = 2'000'000;
// The fragment we ask for; the granted one is the device period of this stream. Small, so the first
// sound arrives within tens of milliseconds of the start.
constexpr pa_usec_t kFragmentUsec = 10'000;
// How often fresh timing data is asked for (100-ns units). The library's own automatic updates grow
// to seconds apart, and interpolating that long lets the latency, and so the timestamps, wander.
constexpr std::int64_t kTimingRefresh = 1'000'000;
// Over the first second of sound, while a track settles where its sound belongs, fresh figures are
// asked for every read: a server that keeps one write index per graph cycle (PipeWire's) answers each
// request off by where in the cycle it came, and a track's estimate needs many answers, not one.
constexpr std::int64_t kSettlingTimingRefresh = 100'000;
constexpr std::int64_t kSettlingSpan = 10'000'000;
// How long after the stream became ready its reads wait for the server's first timing figures (100-ns
// units). Sound read without them could be stamped only by what waits to be read, which leaves out how
// far a monitor's sink plays behind its rendering; meanwhile it waits in the stream's buffer.
constexpr std::int64_t kFirstTimingWait = 5'000'000;
constexpr std::int64_t kTicks = core::clock::kTicksPerSecond;

void free_stream(pa_stream* s) {
  pa_stream_disconnect(s);
  pa_stream_unref(s);
}
using StreamPtr = core::Handle<pa_stream, free_stream>;

// How the bytes on the wire are laid out; 24-bit samples in 32-bit words sit in the low bytes here.
enum class Wire : std::uint8_t { F32, I16, I24, I24In32, I32 };

struct Classified {
  pa_sample_format_t request;
  Wire wire;
  SampleFormat format;
};

// The device's own format when we can read it as it is, else float, which the server converts to.
Classified classify(pa_sample_format_t native) {
  switch (native) {
    case PA_SAMPLE_S16LE: return {native, Wire::I16, SampleFormat::I16};
    case PA_SAMPLE_S24LE: return {native, Wire::I24, SampleFormat::I24};
    case PA_SAMPLE_S24_32LE: return {native, Wire::I24In32, SampleFormat::I32};
    case PA_SAMPLE_S32LE: return {native, Wire::I32, SampleFormat::I32};
    default: return {PA_SAMPLE_FLOAT32LE, Wire::F32, SampleFormat::F32};
  }
}

constexpr float kScale15 = 1.0f / 32768.0f;
constexpr float kScale23 = 1.0f / 8388608.0f;
constexpr float kScale31 = 1.0f / 2147483648.0f;

// Little-endian integers of `Int` scaled to float.
template <class Int>
void append_scaled(const std::uint8_t* p, std::size_t bytes, float scale, std::vector<float>& out) {
  for (std::size_t i = 0; i + sizeof(Int) <= bytes; i += sizeof(Int)) {
    Int v;
    std::memcpy(&v, p + i, sizeof(Int));
    out.push_back(static_cast<float>(v) * scale);
  }
}

// 24-bit samples in `width`-byte groups (3 packed, 4 in the low bytes of a word), sign-extended.
void append_24(const std::uint8_t* p, std::size_t bytes, std::size_t width, std::vector<float>& out) {
  for (std::size_t i = 0; i + width <= bytes; i += width) {
    const std::uint32_t u = std::uint32_t{p[i]} | (std::uint32_t{p[i + 1]} << 8) | (std::uint32_t{p[i + 2]} << 16);
    out.push_back(static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) * kScale23);
  }
}

void append_converted(Wire wire, const std::uint8_t* p, std::size_t bytes, std::vector<float>& out) {
  switch (wire) {
    case Wire::F32: {
      const std::size_t n = bytes / 4;
      const std::size_t at = out.size();
      out.resize(at + n);
      std::memcpy(out.data() + at, p, n * 4);
      return;
    }
    case Wire::I16: return append_scaled<std::int16_t>(p, bytes, kScale15, out);
    case Wire::I24: return append_24(p, bytes, 3, out);
    case Wire::I24In32: return append_24(p, bytes, 4, out);
    case Wire::I32: return append_scaled<std::int32_t>(p, bytes, kScale31, out);
  }
}

// WAVE speaker bit of a PulseAudio channel position, or -1 when it has none.
int wave_bit(pa_channel_position_t pos) {
  switch (pos) {
    case PA_CHANNEL_POSITION_FRONT_LEFT: return 0;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return 1;
    case PA_CHANNEL_POSITION_MONO:  // a mono speaker is the front centre in WAVE terms
    case PA_CHANNEL_POSITION_FRONT_CENTER: return 2;
    case PA_CHANNEL_POSITION_LFE: return 3;
    case PA_CHANNEL_POSITION_REAR_LEFT: return 4;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return 5;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 6;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 7;
    case PA_CHANNEL_POSITION_REAR_CENTER: return 8;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return 9;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return 10;
    case PA_CHANNEL_POSITION_TOP_CENTER: return 11;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 12;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 13;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 14;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 15;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 16;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 17;
    default: return -1;
  }
}

// A wall-clock time the library reported, in 100-ns units.
std::int64_t wall_instant(const timeval& wall) {
  return static_cast<std::int64_t>(wall.tv_sec) * kTicks + static_cast<std::int64_t>(wall.tv_usec) * 10;
}

// The wall clock minus the engine clock, in 100-ns units: read between two readings of the engine clock
// close enough together that a pause of this thread between them cannot pass for the wall clock being set.
std::int64_t wall_minus_engine() {
  constexpr std::int64_t kCloseEnough = 1'000;
  std::int64_t offset = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::int64_t before = core::clock::now_100ns();
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const std::int64_t after = core::clock::now_100ns();
    offset = static_cast<std::int64_t>(real.tv_sec) * kTicks + real.tv_nsec / 100 - before / 2 - after / 2;
    if (after - before <= kCloseEnough) break;
  }
  return offset;
}

}  // namespace

std::int64_t heard_at(const TimingFigures& figures, const pa_sample_spec& spec) {
  const auto frame = std::max<std::int64_t>(static_cast<std::int64_t>(pa_frame_size(&spec)), 1);
  const std::int64_t queued_frames = (figures.write_index - figures.read_index) / frame;
  const std::int64_t queued = core::clock::mul_div(queued_frames, kTicks, std::max<std::int64_t>(spec.rate, 1));
  // At `current_at` the device was capturing the byte `source_usec` past the queue's end, and a
  // monitor's sink would play that byte `sink_usec` later.
  return figures.current_at + (static_cast<std::int64_t>(figures.sink_usec) - static_cast<std::int64_t>(figures.source_usec)) * 10 -
         queued;
}

std::int64_t bounded_by_read(std::int64_t figured, std::int64_t read_at, std::uint64_t frames, std::uint32_t rate,
                             bool plays_after_read) {
  if (plays_after_read) return figured;
  const std::int64_t delivered =
      core::clock::mul_div(static_cast<std::int64_t>(frames), kTicks, std::max<std::int64_t>(rate, 1));
  return std::min(figured, read_at - delivered);
}

bool FiguresIntake::wall_clock_set(std::int64_t wall_offset) {
  const bool set = std::abs(wall_offset - wall_offset_) > kWallClockSet;
  wall_offset_ = wall_offset;
  if (set) awaiting_answer_ = true;
  return set;
}

bool FiguresIntake::take(TimingFigures wall_figures, std::int64_t wall_offset, std::int64_t now) {
  if (wall_clock_set(wall_offset)) return true;
  if (awaiting_answer_) return false;
  // Figures are never from later than when they came.
  wall_figures.current_at = std::min(wall_figures.current_at - wall_offset, now);
  wall_figures.read_index = 0;
  figures_ = wall_figures;
  return false;
}

std::string_view debug_text(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I24: return "I24";
  }
  return "?";
}

std::uint32_t wave_channel_order(const pa_channel_map& device, pa_channel_map& ordered) {
  struct Slot {
    int bit;  // -1: no WAVE speaker
    pa_channel_position_t pos;
  };
  std::vector<Slot> slots;
  for (unsigned i = 0; i < device.channels; ++i) slots.push_back({wave_bit(device.map[i]), device.map[i]});
  // Positioned channels in bit order; unpositioned ones keep their order at the end.
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    if ((a.bit < 0) != (b.bit < 0)) return b.bit < 0;
    return a.bit >= 0 && a.bit < b.bit;
  });
  ordered = device;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ordered.map[i] = slots[i].pos;
    if (slots[i].bit >= 0) mask |= 1u << slots[i].bit;
  }
  return mask;
}

std::chrono::microseconds poll_interval_for_period(std::uint64_t period_100ns) {
  const std::uint64_t poll = std::max<std::uint64_t>(period_100ns / 2, 10'000);
  return std::chrono::microseconds(poll / 10);
}

struct PulseCapture::Impl {
  device::Endpoint endpoint;  // declared first: the stream must go before its connection
  StreamPtr stream;
  pa_sample_spec spec{};
  Wire wire = Wire::F32;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t channel_mask = 0;
  std::uint32_t block_align = 0;
  std::chrono::microseconds poll_interval{1000};
  std::int64_t last_timing_request = 0;
  std::int64_t ready_at = 0;  // engine clock when the stream became ready
  std::int64_t first_sound_at = 0;  // engine clock of the first read that brought sound
  bool started = false;
  bool had_data = false;
  // Set by the server's overflow notice: it dropped sound we did not read in time.
  bool overflowed = false;
  bool monitor = false;  // a sink's monitor, not a source
  FiguresIntake intake{wall_minus_engine()};

  void refresh_timing(std::int64_t now) {
    const bool settling = first_sound_at != 0 && now - first_sound_at < kSettlingSpan;
    if (now - last_timing_request < (settling ? kSettlingTimingRefresh : kTimingRefresh)) return;
    last_timing_request = now;
    if (pa_operation* op = pa_stream_update_timing_info(stream.get(), nullptr, nullptr)) pa_operation_unref(op);
  }

  // The server's figures came (for a request of the library's or ours): taken in as they are.
  void figures_came() {
    const pa_timing_info* t = pa_stream_get_timing_info(stream.get());
    if (!t || t->read_index_corrupt || t->write_index_corrupt) return;
    if (intake.take({wall_instant(t->timestamp), t->write_index, 0, t->source_usec, t->sink_usec}, wall_minus_engine(),
                    core::clock::now_100ns())) {
      ask_after_wall_clock_set();
    }
  }

  // Looks at the wall clock before a read takes in what came: once it was set, fresh figures are asked for.
  void look_at_wall_clock() {
    if (intake.wall_clock_set(wall_minus_engine())) ask_after_wall_clock_set();
  }

  void ask_after_wall_clock_set() {
    log::debug(kTarget, "系統時鐘被調整過，重新向伺服器取得時間數據");
    pa_operation* op = pa_stream_update_timing_info(
        stream.get(),
        [](pa_stream*, int, void* m) {
          auto& impl = *static_cast<Impl*>(m);
          impl.intake.answer_came();
          impl.figures_came();
        },
        this);
    if (op) pa_operation_unref(op);
    else intake.answer_came();  // nothing to wait for: the next figures are taken as they come
  }

  // When the sound of the next byte to read was heard. Worked out from the server's own figures as it
  // reported them: the library's interpolated latency is clamped at zero and never lets the stream's
  // time run back, so a sink that shortens or lengthens its latency while the stream starts would
  // put the sound off by the difference. The read index is the library's, which runs on with every
  // read. Without figures yet, what waits to be read is all we know.
  std::int64_t next_heard(std::int64_t now) const {
    const pa_timing_info* t = pa_stream_get_timing_info(stream.get());
    if (const auto& figures = intake.figures(); figures && t && !t->read_index_corrupt) {
      TimingFigures f = *figures;
      f.read_index = t->read_index;
      return heard_at(f, spec);
    }
    const std::size_t waiting = pa_stream_readable_size(stream.get());
    const pa_usec_t latency = waiting == static_cast<std::size_t>(-1) ? 0 : pa_bytes_to_usec(waiting, &spec);
    return now - static_cast<std::int64_t>(latency) * 10;
  }

  // Whether the sound that came may be read: once the server's timing figures stamp it, or once they
  // took too long to wait for.
  bool may_read(std::int64_t now) const {
    return intake.figures().has_value() || now - ready_at >= kFirstTimingWait;
  }

  // Whether sound waits to be read, or the stream is no longer ready: either ends a wait for sound.
  bool sound_waits_or_stream_ended() const {
    pa_stream* s = stream.get();
    if (pa_stream_get_state(s) != PA_STREAM_READY) return true;
    const std::size_t n = pa_stream_readable_size(s);
    return n > 0 && n != static_cast<std::size_t>(-1) && may_read(core::clock::now_100ns());
  }

  // Whether the sound read may be heard only after the read: a monitor whose sink, by its last
  // figures, still holds what it rendered. Without figures, a monitor is taken to.
  bool plays_after_read() const {
    if (!monitor) return false;
    const auto& figures = intake.figures();
    return !figures || figures->sink_usec > 0;
  }

  EngineError stream_error() const {
    const int code = pa_context_errno(endpoint.connection.context());
    return EngineError::platform(code != 0 ? code : PA_ERR_KILLED, pa_strerror(code != 0 ? code : PA_ERR_KILLED));
  }
};

PulseCapture::PulseCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseCapture::PulseCapture(PulseCapture&&) noexcept = default;
PulseCapture& PulseCapture::operator=(PulseCapture&&) noexcept = default;
PulseCapture::~PulseCapture() {
  if (impl_) stop();
}

Result<PulseCapture> PulseCapture::open(const std::optional<std::string>& device_id, bool loopback) {
  auto endpoint = device::open_endpoint(device_id, loopback ? device::AudioRole::System : device::AudioRole::Mic);
  if (!endpoint) return fail(endpoint.error());
  const pa_sample_spec native = endpoint->sample_spec;
  if (native.rate == 0 || native.channels == 0 || native.channels > PA_CHANNELS_MAX) {
    return fail(EngineError::other("音訊裝置回報了不合理的格式"));
  }
  const Classified cls = classify(native.format);
  pa_sample_spec spec{cls.request, native.rate, native.channels};

  pa_channel_map device_map = endpoint->channel_map;
  if (!pa_channel_map_valid(&device_map) || device_map.channels != spec.channels) {
    pa_channel_map_init_extend(&device_map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  pa_channel_map map{};
  const std::uint32_t mask = wave_channel_order(device_map, map);

  auto impl = std::make_unique<Impl>(Impl{std::move(*endpoint), nullptr, spec, cls.wire, cls.format, mask,
                                          static_cast<std::uint32_t>(pa_frame_size(&spec)),
                                          std::chrono::microseconds(1000), 0, 0, false, false, false});
  impl->monitor = loopback;
  const auto& conn = impl->endpoint.connection;
  impl->stream.reset(pa_stream_new(conn.context(), "Quorin capture", &spec, &map));
  if (!impl->stream) return fail(conn.last_error());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &spec));
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // A stream that loses its device ends instead of moving to another one: system sound must never
  // turn into a microphone recording.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  pa_stream* s = impl->stream.get();
  // Before the connection: the library asks for the first figures as soon as the stream is ready.
  pa_stream_set_latency_update_callback(
      s, [](pa_stream*, void* m) { static_cast<Impl*>(m)->figures_came(); }, impl.get());
  if (pa_stream_connect_record(s, impl->endpoint.record_source.c_str(), &attr, flags) < 0) {
    return fail(conn.last_error());
  }
  auto ready = conn.run_until([&] {
    const auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
  });
  if (!ready) return fail(ready.error());
  if (pa_stream_get_state(s) != PA_STREAM_READY) return fail(impl->stream_error());
  pa_stream_set_overflow_callback(
      s, [](pa_stream*, void* m) { static_cast<Impl*>(m)->overflowed = true; }, impl.get());

  std::uint64_t period_100ns = kFragmentUsec * 10;
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s); granted && granted->fragsize > 0) {
    period_100ns = pa_bytes_to_usec(granted->fragsize, &spec) * 10;
  }
  impl->poll_interval = poll_interval_for_period(period_100ns);
  // The opening waits for no sound: a device in use sends a new stream only what it does after the
  // stream connected, and a sink that renders far ahead (up to two seconds of a player's buffer) sends
  // it that late. The recording must not wait for it; the sound lands at its place when it comes. The
  // figures that stamp it are asked for now, and reads wait for them.
  impl->ready_at = core::clock::now_100ns();
  impl->refresh_timing(impl->ready_at);
  impl->started = true;

  log::info(kTarget, "PulseAudio 擷取就緒",
            {log::field("loopback", loopback), log::field("sample_rate", spec.rate),
             log::field("channels", static_cast<unsigned>(spec.channels)), log::field("kind", impl->format),
             log::field("poll_ms", impl->poll_interval.count() / 1000)});
  return PulseCapture(std::move(impl));
}

Result<std::optional<CaptureChunk>> PulseCapture::read(std::vector<float>& out) {
  Impl& m = *impl_;
  if (!m.started) return std::nullopt;
  m.look_at_wall_clock();
  if (auto s = m.endpoint.connection.dispatch_pending(); !s) return fail(s.error());
  pa_stream* s = m.stream.get();
  if (pa_stream_get_state(s) != PA_STREAM_READY) return fail(m.stream_error());

  const std::int64_t now = core::clock::now_100ns();
  if (!m.may_read(now)) return std::nullopt;
  const std::int64_t figured = m.next_heard(now);
  m.refresh_timing(now);

  std::uint64_t total = 0;
  bool discontinuity = std::exchange(m.overflowed, false);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) return fail(m.endpoint.connection.last_error());
    if (bytes == 0) break;
    const std::uint64_t frames = bytes / m.block_align;
    if (data == nullptr) {
      // A hole: the sound for this span is missing; keep the timeline with silence.
      discontinuity = true;
      out.insert(out.end(), frames * m.spec.channels, 0.0f);
    } else {
      append_converted(m.wire, static_cast<const std::uint8_t*>(data), frames * m.block_align, out);
    }
    if (pa_stream_drop(s) < 0) return fail(m.endpoint.connection.last_error());
    total += frames;
  }
  if (!m.had_data && total > 0) {
    m.first_sound_at = now;
    log::debug(kTarget, "擷取串流送來第一批聲音", {log::field("after_ready_ms", (now - m.ready_at) / 10'000)});
  }
  // Everything read here had come by `now`: the loop above takes only what was already delivered.
  std::optional<std::uint64_t> timestamp;
  if (const std::int64_t first = bounded_by_read(figured, now, total, m.spec.rate, m.plays_after_read()); first > 0) {
    timestamp = static_cast<std::uint64_t>(first);
  }
  return finish_read(timestamp, total, discontinuity, m.had_data);
}

std::optional<CaptureChunk> finish_read(std::optional<std::uint64_t> timestamp, std::uint64_t frames, bool hole,
                                        bool& had_data) {
  if (frames == 0) return std::nullopt;
  CaptureChunk chunk{timestamp, frames, hole && had_data};
  had_data = true;
  if (chunk.discontinuity) {
    log::warn(kTarget, "音訊緩衝曾經溢出，這段聲音有缺口（CPU 負載過高或執行緒被延誤）");
  }
  return chunk;
}

void PulseCapture::stop() {
  if (!impl_->started) return;
  pa_stream_disconnect(impl_->stream.get());  // a failure here changes nothing for the owner
  impl_->started = false;
}

std::uint32_t PulseCapture::sample_rate() const { return impl_->spec.rate; }
std::uint16_t PulseCapture::channels() const { return impl_->spec.channels; }
std::uint32_t PulseCapture::channel_mask() const { return impl_->channel_mask; }
bool PulseCapture::suspended() const {
  return impl_->started && pa_stream_is_suspended(impl_->stream.get()) == 1;
}
std::chrono::microseconds PulseCapture::poll_interval() const { return impl_->poll_interval; }

// A read stamps what it takes by when it reads (a source, or a monitor whose sink holds nothing, can
// place its sound no later than that), so it reads as soon as the server delivers, not when a timer
// next fires: sound read later by a poll interval would be placed up to that much late.
void PulseCapture::wait_for_sound(std::chrono::microseconds most) {
  Impl& m = *impl_;
  if (!m.started) {
    std::this_thread::sleep_for(most);
    return;
  }
  // A wait that ends on an error or without sound is no fault here: the next read reports a failure.
  (void)m.endpoint.connection.run_until([&] { return m.sound_waits_or_stream_ended(); }, most);
}
std::optional<std::string> PulseCapture::device_name() const {
  return device::friendly_name(impl_->endpoint).value_or(std::string(device::kUnnamedDevice));
}
SampleFormat PulseCapture::format() const { return impl_->format; }
std::uint32_t PulseCapture::block_align() const { return impl_->block_align; }

}  // namespace qor::audio::pulse_capture
