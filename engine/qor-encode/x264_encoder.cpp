#include "qor-encode/x264_encoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <sched.h>
#include <x264.h>

#include "qor-core/log.hpp"
#include "qor-encode/copy_check.hpp"

namespace qor::encode::x264_encoder {
namespace {

using capture::surface::Nv12Texture;
using core::EngineError;
using video::EncodedPacket;

constexpr std::string_view kTarget = "qor_encode::x264_encoder";
// x264's own messages, like FFmpeg's under "ffmpeg".
constexpr std::string_view kLibraryTarget = "x264";

void route_log(void*, int x264_level, const char* format, va_list args) {
  const log::Level level = x264_level <= X264_LOG_ERROR     ? log::Level::Error
                           : x264_level <= X264_LOG_WARNING ? log::Level::Warn
                           : x264_level <= X264_LOG_INFO    ? log::Level::Info
                                                            : log::Level::Debug;
  if (!log::enabled(level, kLibraryTarget)) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log::emit(level, kLibraryTarget, text);
}

EngineError x264_error(int code, const char* call) { return EngineError::platform(code, call); }

// libavcodec's starting fullness for a VBV buffer: three quarters of it, in whole bits.
float initial_vbv_fullness(std::uint32_t buffer_bits) {
  const auto occupancy = static_cast<std::int64_t>(buffer_bits) * 3 / 4;
  return static_cast<float>(occupancy) / static_cast<float>(buffer_bits);
}

// The nominal bit rate only counts when a rate-controlled mode asks for it; x264 takes kbit/s.
void set_rate_control(x264_param_t& p, const core::VideoConfig& config) {
  if (const auto* cqp = std::get_if<core::RateCqp>(&config.rate_control)) {
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = cqp->qp;
  } else if (const auto* vbr = std::get_if<core::RateVbr>(&config.rate_control)) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(video::kbps_to_bps(vbr->target_kbps) / 1000);
    if (vbr->target_kbps < vbr->max_kbps) {
      // Peak constrained: one second of the peak rate as the buffer.
      const std::uint32_t peak = video::kbps_to_bps(vbr->max_kbps);
      const std::uint32_t buffer = std::min<std::uint32_t>(peak, std::numeric_limits<std::int32_t>::max());
      p.rc.i_vbv_max_bitrate = static_cast<int>(peak / 1000);
      p.rc.i_vbv_buffer_size = static_cast<int>(buffer / 1000);
      p.rc.f_vbv_buffer_init = initial_vbv_fullness(buffer);
    }
  } else if (const auto* cbr = std::get_if<core::RateCbr>(&config.rate_control)) {
    const std::uint32_t rate = video::kbps_to_bps(cbr->kbps);
    const std::uint32_t buffer = std::min<std::uint32_t>(rate, std::numeric_limits<std::int32_t>::max());
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(rate / 1000);
    p.rc.i_vbv_max_bitrate = static_cast<int>(rate / 1000);
    p.rc.i_vbv_buffer_size = static_cast<int>(buffer / 1000);
    p.rc.f_vbv_buffer_init = initial_vbv_fullness(buffer);
  }
}

// The preset's extra options ("key=value:key=value"); one x264 refuses keeps x264's default.
void apply_preset_options(x264_param_t& p, std::string_view options) {
  while (!options.empty()) {
    const std::size_t end = std::min(options.find(':'), options.size());
    const std::string_view option = options.substr(0, end);
    options.remove_prefix(std::min(end + 1, options.size()));
    const std::size_t eq = option.find('=');
    const std::string key(option.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view{} : option.substr(eq + 1));
    if (x264_param_parse(&p, key.c_str(), eq == std::string_view::npos ? nullptr : value.c_str()) < 0) {
      log::warn(kTarget, "編碼器不支援此設定，使用驅動預設", {log::field("setting", option)});
    }
  }
}

// x264 holds one picture per frame thread but the last until it is given more, and a still screen's
// first repeats must push the last change out. x264's own count (1.5 per CPU) buys nothing at ultrafast,
// where one thread codes 1080p far faster than a screen changes, and costs a frame's memory per thread;
// every thread beyond one per CPU only adds waits on the rows of the picture before (measured on two
// CPUs: 5.6 against 5.4 ms of CPU per mostly still 1080p picture, the same in full motion).
constexpr int kMostFrameThreads = 4;

int frame_threads(int asked) {
  if (asked == kAutoThreads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    asked = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  return std::clamp(asked, 1, kMostFrameThreads);
}

core::Result<x264_param_t> settings(const core::VideoConfig& config, video::KeyframePlacement keyframes,
                                    int threads) {
  const video::X264Preset preset = video::x264_preset_for(video::kQualityVsSpeed);
  x264_param_t p;
  if (int r = x264_param_default_preset(&p, std::string(preset.preset).c_str(), nullptr); r < 0) {
    return core::fail(x264_error(r, "x264_param_default_preset"));
  }
  p.pf_log = route_log;
  p.i_log_level = X264_LOG_INFO;
  p.i_threads = frame_threads(threads);
  p.b_sliced_threads = 0;
  // No lookahead thread: without B-frames there is nothing to look ahead for, and it holds one more
  // picture back.
  p.i_sync_lookahead = 0;
  p.i_csp = X264_CSP_NV12;
  p.i_bitdepth = 8;
  p.i_width = static_cast<int>(config.width);
  p.i_height = static_cast<int>(config.height);
  p.i_fps_num = config.fps_num;
  p.i_fps_den = std::max(config.fps_den, 1u);
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;  // engine times are 100-ns units
  p.vui.i_sar_width = 1;
  p.vui.i_sar_height = 1;
  // Canvases are BT.709 limited range; say so in the stream, or players guess BT.601 below 720 lines.
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  p.i_bframe = 0;
  p.i_keyint_max = keyframes == video::KeyframePlacement::OnRequest
                       ? X264_KEYINT_MAX_INFINITE
                       : static_cast<int>(video::gop_size(config.fps_num, config.fps_den, config.keyframe_interval_s));
  // Parameter sets travel once, beside the stream, as the sequence header.
  p.b_repeat_headers = 0;
  p.b_annexb = 1;
  set_rate_control(p, config);
  apply_preset_options(p, preset.params);
  // Per-picture constant-block flags. x264 skips a flagged block only where the picture before is its
  // reference and was coded there at no coarser QP; it never writes the flags back.
  p.analyse.b_mb_info = 1;
  p.analyse.b_mb_info_update = 0;
  return p;
}

}  // namespace

std::vector<std::uint8_t> constant_block_flags(const core::BlockChanges* changes, std::uint32_t width,
                                               std::uint32_t height) {
  if (!changes) return {};
  const std::uint32_t columns = (width + core::BlockChanges::block_size - 1) / core::BlockChanges::block_size;
  const std::uint32_t rows = (height + core::BlockChanges::block_size - 1) / core::BlockChanges::block_size;
  // A map drawn for another picture cannot say which of these blocks stayed.
  if (changes->columns() != columns || changes->rows() != rows) return {};
  const auto& changed = changes->flags();
  if (std::find(changed.begin(), changed.end(), std::uint8_t{0}) == changed.end()) return {};
  std::vector<std::uint8_t> flags(changed.size());
  std::transform(changed.begin(), changed.end(), flags.begin(),
                 [](std::uint8_t c) { return c != 0 ? std::uint8_t{0} : std::uint8_t{X264_MBINFO_CONSTANT}; });
  return flags;
}

void X264Encoder::Release::operator()(x264_t* h) const noexcept { x264_encoder_close(h); }

core::Result<std::unique_ptr<X264Encoder>> X264Encoder::create(const core::VideoConfig& config,
                                                               video::KeyframePlacement keyframes, int threads) {
  auto p = settings(config, keyframes, threads);
  if (!p) return core::fail(p.error());
  std::unique_ptr<X264Encoder> e(new X264Encoder());
  e->handle_.reset(x264_encoder_open(&*p));
  if (!e->handle_) return core::fail(x264_error(-1, "x264_encoder_open"));

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (int r = x264_encoder_headers(e->handle_.get(), &nals, &count); r < 0) {
    return core::fail(x264_error(r, "x264_encoder_headers"));
  }
  std::vector<std::uint8_t> headers;
  for (int i = 0; i < count; ++i) {
    auto& target = nals[i].i_type == NAL_SEI ? e->sei_ : headers;
    target.insert(target.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  e->parameter_sets_ = video::parameter_sets(core::Codec::H264, headers);
  // At a constant QP every block of a picture marked wholly unchanged is coded as a copy of the one
  // before, so x264's coding of it is the same for every repeat; a rate-controlled encoder would code
  // the next pictures differently for the repeats it did not see, and one that places its own keyframes
  // would place them elsewhere.
  if (std::holds_alternative<core::RateCqp>(config.rate_control) && keyframes == video::KeyframePlacement::OnRequest) {
    if (const auto facts = h264_frames::stream_facts(e->parameter_sets_); facts && h264_frames::repeatable(*facts)) {
      e->numbers_.emplace(facts->log2_max_frame_num);
      e->log2_max_frame_num_ = facts->log2_max_frame_num;
      e->facts_ = *facts;
    }
  }
  e->width_ = config.width;
  e->height_ = config.height;
  e->frame_duration_ = video::frame_duration(config.fps_num, config.fps_den);
  e->most_waiting_ = static_cast<std::size_t>(std::max<std::int64_t>(2, 5'000'000 / std::max<std::int64_t>(e->frame_duration_, 1)));
  return e;
}

X264Encoder::~X264Encoder() = default;

core::Status X264Encoder::encode(x264_picture_t* picture) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  x264_picture_init(&out);
  const int bytes = x264_encoder_encode(handle_.get(), &nals, &count, picture, &out);
  if (bytes < 0) return core::fail(x264_error(bytes, "x264_encoder_encode"));
  if (bytes == 0 || count == 0) return {};
  EncodedPacket packet;
  packet.data = std::exchange(sei_, {});
  // x264 lays one picture's NAL units out back to back.
  packet.data.insert(packet.data.end(), nals[0].p_payload, nals[0].p_payload + bytes);
  packet.pts = out.i_pts;
  packet.dts = packet.pts;
  packet.duration = frame_duration_;
  packet.keyframe = out.b_keyframe != 0;
  if (sequence_header_.empty()) {
    sequence_header_ = parameter_sets_;
    log::debug(kTarget, "取得解碼器初始化資料", {log::field("bytes", sequence_header_.size())});
  }
  // x264 gives its pictures back in the order it took them.
  if (in_x264_.empty()) return core::fail(EngineError::other("x264 送出的畫格比收到的多"));
  const bool presumed = in_x264_.front();
  in_x264_.pop_front();
  if (numbers_ && !presumed) note_coded(packet.keyframe, {nals[0].p_payload, static_cast<std::size_t>(bytes)});
  if (presumed) {
    check_presumed(packet);
    return {};
  }
  const auto slot = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.by_x264 && !s.packet; });
  if (slot == slots_.end()) return core::fail(EngineError::other("x264 送出的畫格比收到的多"));
  const bool had_copy = !copy_.empty();
  if (numbers_ && !had_copy) take_copy(*slot, packet);
  slot->packet = std::move(packet);
  if (!had_copy && !copy_.empty()) presume_held_repeats();
  return release();
}

// A keyframe x264 coded is kept to be sent again for a later keyframe of the same picture, as long as
// x264 then codes nothing but copies of it: x264's picture and the player's stay the same.
void X264Encoder::note_coded(bool keyframe, std::span<const std::uint8_t> coded) {
  if (keyframe) {
    still_keyframe_.assign(coded.begin(), coded.end());
    ++keyframes_out_;
    drifted_ = false;
  } else if (!drifted_ && (changed_since_keyframe_ || !h264_frames::skips_every_block(coded, facts_))) {
    // After a change the keyframe cannot be sent again anyway: its coding need not be read.
    drifted_ = true;
  }
}

bool X264Encoder::keyframe_repeatable() const {
  return !still_keyframe_.empty() && keyframes_out_ == keyframes_given_ && !changed_since_keyframe_ && !drifted_ &&
         std::all_of(in_x264_.begin(), in_x264_.end(), [](bool presumed) { return presumed; });
}

// The repeats x264 still holds were given to it before the copy was known; the copy can go out in
// their place now rather than after x264 is given as many pictures again.
void X264Encoder::presume_held_repeats() {
  auto slot = slots_.begin();
  for (auto& presumed : in_x264_) {
    if (presumed) continue;
    slot = std::find_if(slot, slots_.end(), [](const Slot& s) { return s.by_x264 && !s.packet; });
    if (slot == slots_.end()) return;
    if (slot->repeat) {
      slot->packet = copy_packet(slot->time);
      slot->repeat = false;
      presumed = true;
    }
    ++slot;
  }
}

PresumedRepeat judge_presumed(std::span<const std::uint8_t> coded, std::span<const std::uint8_t> copy,
                              const h264_frames::StreamFacts& facts) {
  // No copy left: an earlier mismatch cleared it and asked for a keyframe, which comes after every
  // picture x264 still holds, so that one keyframe puts the player back in step for them all.
  if (copy.empty()) return PresumedRepeat::Settled;
  std::vector<std::uint8_t> a(coded.begin(), coded.end()), b(copy.begin(), copy.end());
  h264_frames::FrameNumbers na(facts.log2_max_frame_num), nb(facts.log2_max_frame_num);
  if (na.renumber(a) && nb.renumber(b) && a == b) return PresumedRepeat::Copy;
  // x264 ends a slice's arithmetic coding with bits that vary from picture to picture, so the bytes
  // of two pure copies may differ; what the player builds from them does not.
  if (h264_frames::skips_every_block(coded, facts)) return PresumedRepeat::Copy;
  return PresumedRepeat::Resync;
}

// x264's own coding of a repeat whose copy went out in its place must be a copy too, or x264 predicts
// what follows from a picture the player never had: a keyframe then puts both back in step.
void X264Encoder::check_presumed(const EncodedPacket& packet) {
  if (judge_presumed(packet.data, copy_, facts_) != PresumedRepeat::Resync) return;
  log::warn(kTarget, "x264 對未變畫格的編碼不是複本，下一格改為關鍵格");
  copy_.clear();
  copy_refused_ = true;
  resync_ = true;
}

// A copy of the picture before it is a copy wherever it goes: it becomes the one sent for every later
// repeat, across changes and keyframes alike.
void X264Encoder::take_copy(const Slot& slot, const EncodedPacket& packet) {
  if (packet.keyframe) keyframe_ = packet.data;
  if (!slot.repeat || copy_refused_ || keyframe_.empty() || !h264_frames::single_reference_p_slice(packet.data)) return;
  // Every block skipped proves the copy from the slice alone; only another coding needs the decoder.
  if (h264_frames::skips_every_block(packet.data, facts_) ||
      copy_check::decodes_as_copy(parameter_sets_, keyframe_, packet.data, log2_max_frame_num_)) {
    copy_ = packet.data;
    keyframe_.clear();
    return;
  }
  copy_refused_ = true;
  log::debug(kTarget, "x264 對未變畫格的編碼不是純複製，每一格照常編碼");
}

core::Status X264Encoder::release() {
  while (!slots_.empty() && slots_.front().packet) {
    EncodedPacket& packet = *slots_.front().packet;
    if (numbers_ && !numbers_->renumber(packet.data)) {
      return core::fail(EngineError::other("讀不懂編碼後的 H.264 切片標頭，無法排定畫格編號"));
    }
    ready_.push_back(std::move(packet));
    slots_.pop_front();
  }
  return {};
}

core::Status X264Encoder::submit(const Nv12Texture& texture, std::int64_t time, bool keyframe,
                                 const core::BlockChanges* changes) {
  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_NV12;
  picture.img.i_plane = 2;
  // x264 copies the picture in before it returns; the texture is not held.
  picture.img.plane[0] = const_cast<std::uint8_t*>(texture.y_plane());
  picture.img.plane[1] = const_cast<std::uint8_t*>(texture.uv_plane());
  picture.img.i_stride[0] = static_cast<int>(texture.y_pitch);
  picture.img.i_stride[1] = static_cast<int>(texture.uv_pitch);
  picture.i_pts = time;
  const bool resync = std::exchange(resync_, false);
  keyframe = keyframe || resync;
  // Two keyframes in a row must differ (in their IDR picture id): the second is always x264's own.
  const bool after_keyframe = std::exchange(last_keyframe_, keyframe);
  picture.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

  const std::vector<std::uint8_t> flags = constant_block_flags(changes, width_, height_);
  const bool unchanged = !flags.empty() && std::all_of(flags.begin(), flags.end(), [](std::uint8_t f) {
    return f == X264_MBINFO_CONSTANT;
  });
  // A keyframe of the picture the last keyframe showed is that keyframe again: a still screen's
  // keyframes cost no coding.
  if (numbers_ && keyframe && unchanged && !resync && !after_keyframe && keyframe_repeatable()) {
    slots_.push_back(Slot{false, false, time, EncodedPacket{still_keyframe_, time, time, frame_duration_, true}});
    ++copied_;
    return release();
  }
  const bool repeat = numbers_ && unchanged && !keyframe;
  // x264 holds what its frame threads work on until it is given more, and copies queue behind those.
  // Once they have queued long enough, repeats go to x264 again to push the held pictures out; their
  // copies go out in their place at once, so once those are out no later copy waits for x264.
  const bool only_copies_wait =
      std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.by_x264 && !s.packet; });
  const bool send_copy = repeat && !copy_.empty();
  if (send_copy && (only_copies_wait || slots_.size() < most_waiting_)) {
    slots_.push_back(Slot{false, false, time, copy_packet(time)});
    ++copied_;
    return release();
  }
  if (send_copy) {
    slots_.push_back(Slot{true, false, time, copy_packet(time)});
  } else {
    slots_.push_back(Slot{true, repeat, time, std::nullopt});
  }
  in_x264_.push_back(send_copy);
  // x264 codes its first picture as a keyframe whether asked or not.
  if (keyframe || std::exchange(first_to_x264_, false)) {
    ++keyframes_given_;
    changed_since_keyframe_ = false;
  } else if (!unchanged) {
    changed_since_keyframe_ = true;
  }

  // x264 reads the flags when it gets to the picture, perhaps on another thread after this call
  // returned, and frees them with the callback once done.
  if (!flags.empty()) {
    auto* owned = static_cast<std::uint8_t*>(std::malloc(flags.size()));
    if (!owned) return core::fail(EngineError::io_errno(ENOMEM));
    std::memcpy(owned, flags.data(), flags.size());
    picture.prop.mb_info = owned;
    picture.prop.mb_info_free = std::free;
  }
  auto encoded = encode(&picture);
  // A picture x264 refused never comes back.
  if (!encoded && !in_x264_.empty()) {
    in_x264_.pop_back();
    if (!slots_.empty() && slots_.back().by_x264) slots_.pop_back();
  }
  if (encoded && send_copy) return release();
  return encoded;
}

EncodedPacket X264Encoder::copy_packet(std::int64_t time) const {
  EncodedPacket packet;
  packet.data = copy_;
  packet.pts = time;
  packet.dts = time;
  packet.duration = frame_duration_;
  return packet;
}

core::Status X264Encoder::drain() {
  // A call without a picture moves the frame threads on by one and need not give a packet; more
  // empty calls in a row than frames can be in flight would mean x264 is stuck.
  const int patience = x264_encoder_maximum_delayed_frames(handle_.get()) + 1;
  for (int idle = 0, held = 0; (held = x264_encoder_delayed_frames(handle_.get())) > 0;) {
    if (auto result = encode(nullptr); !result) return result;
    idle = x264_encoder_delayed_frames(handle_.get()) < held ? 0 : idle + 1;
    if (idle > patience) return core::fail(x264_error(-1, "x264_encoder_encode"));
  }
  return {};
}

core::Status X264Encoder::poll(std::vector<EncodedPacket>& out) {
  std::move(ready_.begin(), ready_.end(), std::back_inserter(out));
  ready_.clear();
  return {};
}

core::Status X264Encoder::finish(std::vector<EncodedPacket>& out) {
  core::Status result = drain();
  // A picture x264 never gave back must not hold back the copies sent after it.
  std::erase_if(slots_, [](const Slot& s) { return !s.packet; });
  if (auto released = release(); result && !released) result = released;
  log::debug(kTarget, "重複的畫格沿用已編好的複本", {log::field("copied", copied_)});
  (void)poll(out);
  return result;
}

}  // namespace qor::encode::x264_encoder
