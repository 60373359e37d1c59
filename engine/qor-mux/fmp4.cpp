#include "qor-mux/fmp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-core/text.hpp"
#include "qor-mux/avc.hpp"
#include "qor-mux/boxes.hpp"
#include "qor-mux/hevc.hpp"
#include "qor-mux/scan.hpp"

namespace qor::mux::fmp4 {

using core::EngineError;

namespace {

__extension__ typedef __int128 i128;

constexpr std::string_view kTarget = "qor_mux::fmp4";
constexpr std::uint32_t kKeyFlags = 0x02000000;
constexpr std::uint32_t kDeltaFlags = 0x01010000;

using core::output_target::shown;
using place::not_held;

// Why the file beside `target` that a replace of it writes cannot be written.
EngineError in_the_way(const std::filesystem::path& beside, const std::filesystem::path& target, const EngineError& why) {
  return EngineError::io(fmt::format("新的錄製要先寫在 {}，完成後才取代 {}，但那裡已經有一個檔案：{}；請先把它移走",
                                     shown(beside), shown(target), why.to_string()));
}

// A recording's place with every check done, held, and what a replace of the same file cut short left
// under the name a replace writes finished and moved to a name of its own.
struct Place {
  core::output_target::Resolved target;
  place::Hold hold;
  std::optional<std::filesystem::path> replacement;
  std::vector<Finished> finished;
};

core::Result<Place> take_place(const std::filesystem::path& path) {
  auto target = core::output_target::resolve_file(path);
  if (!target) return core::fail(target.error());
  Place place{std::move(*target), {}, std::nullopt, {}};
  const auto& at = place.target.path;
  if (auto held = place.hold.add(at); !held) return core::fail(not_held(at, held.error()));
  // Beside a file that is there, the name the recording is written under until it replaces it.
  const auto beside = replacement_path(at);
  if (place.target.existing && !beside) {
    return core::fail(EngineError::io(fmt::format(
        "{} 已經存在：新的錄製會先寫在旁邊的新檔案，完成後才取代它，但這個檔名的副檔名太長，旁邊放不下新檔案的名稱；請用較短的副檔名",
        shown(at))));
  }
  if (beside) {
    if (auto held = place.hold.add(*beside); !held) return core::fail(not_held(*beside, held.error()));
    if (place.target.existing) place.replacement = *beside;
    auto left = finish_replacement(*beside, at, &place.hold);
    if (!left) return core::fail(in_the_way(*beside, at, left.error()));
    if (*left) place.finished.push_back(std::move(**left));
  }
  return place;
}

// The file the recording writes, made by this writer alone: the target when nothing was there, else
// the new file beside it (no more open to others than the file it replaces, from before its first
// byte). Readable too: after a failed write the file is finished from what its fragments say.
core::Result<core::UniqueFd> open_output(const Reservation& place) {
  const auto& path = place.replacement ? *place.replacement : place.target.path;
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, place.replacement ? 0600 : 0644));
  if (!fd) {
    if (errno == EEXIST) {
      return core::fail(EngineError::io(fmt::format("{} 在錄製開始之後被別的程式建立了，沒有覆寫它", shown(path))));
    }
    return core::fail(core::output_target::cannot_create(path, errno));
  }
  if (place.replacement) {
    if (auto kept = core::output_target::take_over_access(fd.get(), *place.target.existing); !kept) {
      ::unlink(path.c_str());
      return core::fail(kept.error());
    }
  }
  return fd;
}

}  // namespace

std::filesystem::path written_at(const std::filesystem::path& path) {
  auto target = core::output_target::resolve_file(path);
  if (!target) return path;
  if (!target->existing) return target->path;
  return replacement_path(target->path).value_or(target->path);
}

core::Result<std::vector<Finished>> prepare(const std::filesystem::path& path) {
  // A folder that is not there yet holds nothing, and no recording writes in it.
  if (auto target = core::output_target::resolve_file(path); target && !target->path.parent_path().empty()) {
    struct stat st {};
    if (::stat(target->path.parent_path().c_str(), &st) != 0 && errno == ENOENT) return std::vector<Finished>{};
  }
  auto place = take_place(path);
  if (!place) return core::fail(place.error());
  auto done = std::move(place->finished);
  if (auto own = finish_own(place->target.path, place->hold)) done.insert(done.begin(), std::move(*own));
  return done;
}

core::Result<Reservation> reserve(const std::filesystem::path& path) {
  auto place = take_place(path);
  if (!place) return core::fail(place.error());
  Reservation r{std::move(place->target), std::move(place->hold), std::move(place->replacement), {}, {}};
  const auto& at = r.target.path;
  if (!r.replacement) {
    auto journal = journal::Journal::claim(at);
    if (!journal) return core::fail(journal.error());
    r.journal = std::move(*journal);
    return r;
  }
  const auto& beside = *r.replacement;
  auto journal = journal::Journal::claim(beside, {beside.filename().native(), at.filename().native()});
  if (!journal) return core::fail(journal.error());
  r.journal = std::move(*journal);
  auto own = journal::Journal::claim(at);
  if (!own) return core::fail(own.error());
  r.target_journal = std::move(*own);
  return r;
}

core::Result<Fmp4Writer> Fmp4Writer::create(const std::filesystem::path& path, std::vector<TrackInfo> tracks,
                                            std::uint32_t segment_ms, bool fsync) {
  auto place = reserve(path);
  if (!place) return core::fail(place.error());
  return create(std::move(*place), std::move(tracks), segment_ms, fsync);
}

core::Result<Fmp4Writer> Fmp4Writer::create(Reservation place, std::vector<TrackInfo> tracks, std::uint32_t segment_ms,
                                            bool fsync) {
  if (tracks.empty()) return core::fail(EngineError::bad_config("至少要有一條軌道"));
  if (segment_ms == 0) return core::fail(EngineError::bad_config("分段長度不能為零"));
  if (const auto* v = std::get_if<VideoTrack>(&tracks.front().kind); v && v->parameter_sets.empty())
    return core::fail(EngineError::bad_config("視訊軌缺少 SPS/PPS。請先向編碼器取得第一個封包再建立檔案"));

  auto opened = open_output(place);
  if (!opened) return core::fail(opened.error());

  Fmp4Writer w;
  w.path_ = place.replacement.value_or(place.target.path);
  w.target_ = std::move(place.target);
  w.file_ = std::move(*opened);
  w.hold_ = std::move(place.hold);
  w.segment_ms_ = segment_ms;
  w.fsync_ = fsync;
  w.tracks_.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    TrackState t;
    t.track_id = static_cast<std::uint32_t>(i + 1);
    const auto* a = std::get_if<AudioTrack>(&tracks[i].kind);
    t.timescale = a ? a->sample_rate : kVideoTimescale;
    t.skipped = a ? a->priming : 0;
    t.info = std::move(tracks[i]);
    w.tracks_.push_back(std::move(t));
  }
  // A journal an earlier recording left for the file written is overwritten by this one's.
  w.journal_ = std::move(place.journal);
  w.journal_.begin();
  w.target_journal_ = std::move(place.target_journal);
  w.audio_only_ = !w.tracks_.front().info.is_video();

  std::vector<TrackInfo> infos;
  infos.reserve(w.tracks_.size());
  for (const auto& t : w.tracks_) infos.push_back(t.info);
  auto init = build_init_segment(infos, w.audio_only_);
  if (!init) return core::fail(init.error());
  w.layout_ = scan::read_layout(*init);
  if (auto s = w.write_all(*init); !s) {
    w.discard();
    return core::fail(s.error());
  }
  w.bytes_written_ += init->size();
  if (auto s = w.sync(); !s) {
    w.discard();
    return core::fail(s.error());
  }

  log::info(kTarget, "fMP4 檔案已建立",
            {log::field("path", w.path_.string()), log::field("tracks", w.tracks_.size()),
             log::field("segment_ms", segment_ms), log::field("fsync", fsync), log::field("init_bytes", init->size())});
  return w;
}

Fmp4Writer::~Fmp4Writer() {
  if (finished_ || !file_) return;
  log::warn(kTarget, "fMP4 寫入器未經 finish 就被銷毀，嘗試寫出剩餘分段", {log::field("path", path_.string())});
  if (!broken_) {
    (void)flush_fragment();
    (void)::fdatasync(file_.get());
  }
  journal_.close();
  file_.reset();
}

void Fmp4Writer::discard() {
  finished_ = true;
  (void)journal_.remove();
  target_journal_.release();
  file_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    log::warn(kTarget, "無法刪除寫到一半的檔案", {log::field("path", path_.string()),
                                                 log::field("error", EngineError::io_errno(errno).to_string())});
  let_go();
}

void Fmp4Writer::let_go() { hold_ = {}; }

bool Fmp4Writer::awaiting_keyframe() const {
  return !tracks_.empty() && tracks_.front().info.is_video() && !video_next_time_;
}

core::Status Fmp4Writer::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(file_.get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(bytes_written_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(EngineError::io_errno(errno));
    }
    if (n == 0) return core::fail(EngineError::io_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// After a failed write nothing more is written, and the file is cut back to the length the journal
// names, so the file never ends inside a fragment.
core::Status Fmp4Writer::fail_write(EngineError e) {
  (void)::ftruncate(file_.get(), static_cast<off_t>(committed_len_));
  bytes_written_ = committed_len_;
  broken_ = e;
  return core::fail(std::move(e));
}

// Keeps the video timeline on the recording clock: the first sample starts at its own time, and a
// skipped frame slot lengthens the sample before it (or, once that one is written, moves the next
// fragment's decode time).
core::Status Fmp4Writer::place_video(PendingSample& s) {
  TrackState& t = tracks_.front();
  const std::int64_t time = std::max<std::int64_t>(s.time, 0);
  if (!video_next_time_) {
    if (t.total_samples == 0 && t.pending.empty()) t.decode_time = static_cast<std::uint64_t>(time);
    video_next_time_ = time;
  }
  if (time > *video_next_time_) {
    const auto gap = static_cast<std::uint64_t>(time - *video_next_time_);
    if (!t.pending.empty()) {
      auto& prev = t.pending.back();
      prev.duration = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(prev.duration + gap, std::numeric_limits<std::uint32_t>::max()));
    } else {
      t.decode_time += gap;
    }
    video_next_time_ = time;
  }
  *video_next_time_ += s.duration;
  return {};
}

core::Status Fmp4Writer::push(std::size_t index, Sample sample) {
  if (finished_) return core::fail(EngineError::other("檔案已收尾，不能再寫入"));
  if (index >= tracks_.size()) return core::fail(EngineError::other(fmt::format("軌道索引 {} 不存在", index)));
  if (broken_) return core::fail(*broken_);

  TrackState& track = tracks_[index];
  PendingSample p;
  p.time = sample.time;
  p.duration = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sample.duration, std::numeric_limits<std::uint32_t>::max()));
  p.keyframe = sample.keyframe;
  if (const auto* v = std::get_if<VideoTrack>(&track.info.kind)) {
    if (v->codec == core::Codec::Hevc) {
      p.data = hevc::annexb_to_sample(sample.data);
      if (!p.keyframe) p.keyframe = hevc::is_keyframe(sample.data);
    } else {
      p.data = avc::annexb_to_sample(sample.data);
      if (!p.keyframe) p.keyframe = avc::is_keyframe(sample.data);
    }
    if (p.data.empty()) return {};
    // A fragment must not start with a picture that needs an earlier one the file does not hold.
    if (index == 0 && awaiting_keyframe() && !p.keyframe) return {};
    if (index == 0) (void)place_video(p);
  } else {
    p.data = std::move(sample.data);
    if (p.data.empty()) return {};
  }
  track.pending.push_back(std::move(p));
  if (track.presented) {
    clip_to_sound(track);
    if (track.pending.empty()) return {};
  }
  if (index != 0) return {};

  const i128 timescale = std::max<std::uint32_t>(track.timescale, 1);
  i128 elapsed_ms = 0;
  if (!fragment_start_) {
    fragment_start_ = sample.time;
  } else {
    elapsed_ms = std::max<i128>(static_cast<i128>(sample.time) - *fragment_start_, 0) * 1000 / timescale;
  }
  const i128 end_ms = elapsed_ms + static_cast<i128>(sample.duration) * 1000 / timescale;
  if (end_ms < segment_ms_) return {};
  if (audio_only_ || track.pending.back().keyframe) return flush_fragment();
  const i128 limit = 4 * static_cast<i128>(segment_ms_);
  if (elapsed_ms > limit) {
    log::warn(kTarget, "超過分段長度四倍仍未出現關鍵格，強制切段（編碼器 GOP 設定可能未生效）",
              {log::field("elapsed_ms", static_cast<std::int64_t>(elapsed_ms)),
               log::field("limit", static_cast<std::int64_t>(limit)), log::field("pending", track.pending.size())});
    return flush_fragment();
  }
  return {};
}

core::Status Fmp4Writer::flush_fragment() {
  if (broken_) return core::fail(*broken_);
  if (std::ranges::all_of(tracks_, [](const TrackState& t) { return t.pending.empty(); })) return {};

  std::optional<PendingSample> held;
  if (auto& q = tracks_.front().pending; q.size() > 1 && q.back().keyframe) {
    held = std::move(q.back());
    q.pop_back();
  }

  auto fragment = build_fragment();
  if (!fragment) return fail_write(fragment.error());

  // Samples leave their queues now; on failure they are lost, as the file cannot take them.
  std::vector<std::uint64_t> counts(tracks_.size()), durations(tracks_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    auto& t = tracks_[i];
    counts[i] = t.pending.size();
    for (const auto& s : t.pending) durations[i] += s.duration;
    t.pending.clear();
  }
  if (auto s = commit_fragment(*fragment, counts, durations); !s) return s;

  fragment_start_.reset();
  if (held) {
    fragment_start_ = held->time;
    auto& q = tracks_.front().pending;
    q.insert(q.begin(), std::move(*held));
  }
  return {};
}

// One moof with a traf per track that has samples, then the mdat that holds them in the same order.
core::Result<Bytes> Fmp4Writer::build_fragment() const {
  std::size_t box_bytes = 8 + 16 + 8;
  std::uint64_t data_bytes = 0;
  for (const auto& t : tracks_) {
    if (t.pending.empty()) continue;
    box_bytes += 8 + 16 + 20 + 20 + 12 * t.pending.size();
    for (const auto& s : t.pending) data_bytes += s.data.size();
  }
  // 32-bit box sizes and signed 32-bit data offsets cannot describe a larger fragment.
  if (box_bytes + data_bytes > std::numeric_limits<std::uint32_t>::max())
    return core::fail(EngineError::other("分段超過 4 GiB，無法以 32 位元 box 描述"));

  boxes::BoxWriter w(std::max<std::size_t>(8192, box_bytes + static_cast<std::size_t>(data_bytes)));
  w.begin("moof");
  w.begin_full("mfhd", 0, 0);
  w.u32(fragments_ + 1);
  w.end();
  std::vector<std::pair<std::size_t, std::uint64_t>> offsets;  // field position, the track's data bytes
  for (const auto& t : tracks_) {
    if (t.pending.empty()) continue;
    w.begin("traf");
    w.begin_full("tfhd", 0, 0x020000);
    w.u32(t.track_id);
    w.end();
    w.begin_full("tfdt", 1, 0);
    w.u64(t.decode_time);
    w.end();
    w.begin_full("trun", 0, 0x000701);
    w.u32(static_cast<std::uint32_t>(t.pending.size()));
    std::uint64_t bytes = 0;
    offsets.emplace_back(w.size(), 0);
    w.u32(0);
    for (const auto& s : t.pending) {
      w.u32(s.duration);
      w.u32(static_cast<std::uint32_t>(s.data.size()));
      w.u32(s.keyframe ? kKeyFlags : kDeltaFlags);
      bytes += s.data.size();
    }
    offsets.back().second = bytes;
    w.end();
    w.end();
  }
  w.end();
  std::uint64_t offset = w.size() + 8;
  for (const auto& [pos, bytes] : offsets) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return core::fail(EngineError::other("分段超過 4 GiB，無法以 32 位元 box 描述"));
    w.patch_u32(pos, static_cast<std::uint32_t>(offset));
    offset += bytes;
  }
  w.begin("mdat");
  for (const auto& t : tracks_)
    for (const auto& s : t.pending) w.bytes(s.data);
  w.end();
  return w.take();
}

core::Status Fmp4Writer::commit_fragment(const Bytes& fragment, std::span<const std::uint64_t> counts,
                                         std::span<const std::uint64_t> durations) {
  if (auto s = write_all(fragment); !s) return fail_write(s.error());
  if (fsync_ && ::fdatasync(file_.get()) != 0) return fail_write(EngineError::io_errno(errno));
  // The header names the new length only once the fragment it covers is written (and, with fsync, on
  // disk), so a file cut at any moment never claims more than it holds.
  if (auto s = write_length(durations); !s) return fail_write(s.error());
  if (auto s = journal_.write_record(bytes_written_ + fragment.size(), fragments_ + 1); !s)
    return fail_write(s.error());
  bytes_written_ += fragment.size();
  fragments_ += 1;
  committed_len_ = bytes_written_;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    tracks_[i].total_samples += counts[i];
    tracks_[i].decode_time += durations[i];
  }
  return {};
}

core::Status Fmp4Writer::sync() {
  if (broken_) return core::fail(*broken_);
  if (::fdatasync(file_.get()) != 0) return core::fail(EngineError::io_errno(errno));
  committed_len_ = bytes_written_;
  return journal_.write_record(committed_len_, fragments_);
}

// Players that trust the header for the length (GStreamer's, VLC) read it from mehd; the field was
// reserved at creation, so this write never moves a byte of the file.
core::Status Fmp4Writer::write_length(std::span<const std::uint64_t> adding) {
  if (!layout_) return {};
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const std::uint64_t media_end = tracks_[i].decode_time + (i < adding.size() ? adding[i] : 0);
    length = std::max(length, scan::to_movie_units(shown_length(i, media_end), tracks_[i].timescale,
                                                   layout_->movie_timescale));
  }
  return scan::write_length(file_.get(), *layout_, length);
}

std::uint64_t Fmp4Writer::shown_length(std::size_t index, std::uint64_t media_end) const {
  const TrackState& t = tracks_[index];
  // The edit list starts the track past its encoder delay.
  const std::uint64_t end = media_end > t.skipped ? media_end - t.skipped : 0;
  return t.presented ? std::min(end, *t.presented) : end;
}

// Only a finished file bounds its edits: the length of a file cut short is counted from its fragments
// alone (every edit then runs to the end of its media), and nothing a repair reads may depend on more.
core::Status Fmp4Writer::write_final_length() {
  if (!layout_) return {};
  if (auto s = write_length(); !s) return s;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const TrackState& t = tracks_[i];
    if (!t.presented) continue;
    const std::uint64_t units =
        scan::to_movie_units(shown_length(i, t.decode_time), t.timescale, layout_->movie_timescale);
    if (auto s = scan::write_edit_length(file_.get(), *layout_, t.track_id, units); !s) return s;
  }
  return {};
}

void Fmp4Writer::drop_video_from(std::int64_t time) {
  if (tracks_.empty() || !tracks_.front().info.is_video()) return;
  std::erase_if(tracks_.front().pending, [&](const PendingSample& s) { return s.time >= time; });
}

void Fmp4Writer::end_track_at(std::size_t index, std::uint64_t samples) {
  if (index >= tracks_.size() || tracks_[index].info.is_video()) return;
  tracks_[index].presented = samples;
  clip_to_sound(tracks_[index]);
}

// Readers that honour no edit's end (ffmpeg's, GStreamer's, for a fragmented file) take a track's
// length from its sample durations: the last frame lasts only as long as the sound in it, and a frame
// wholly past the sound (the encoder's tail) is left out. The decoder still gives out whole frames,
// and a frame's output depends on the frame before it only, so nothing of the sound is lost.
void Fmp4Writer::clip_to_sound(TrackState& t) {
  const std::uint64_t limit = t.skipped + *t.presented;
  std::uint64_t media_end = t.decode_time;
  std::size_t kept = 0;
  for (auto& s : t.pending) {
    if (media_end >= limit) break;
    s.duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.duration, limit - media_end));
    media_end += s.duration;
    ++kept;
  }
  t.pending.resize(kept);
}

FinishSummary Fmp4Writer::summary() const {
  FinishSummary s;
  for (const auto& t : tracks_) s.samples.push_back(t.total_samples);
  s.bytes = committed_len_;
  s.segments = fragments_;
  return s;
}

FinishSummary Fmp4Writer::seal() {
  finished_ = true;
  (void)journal_.remove();
  file_.reset();
  return summary();
}

core::Result<FinishSummary> Fmp4Writer::finish(const std::function<bool()>& before_settling) {
  if (finished_) return summary();
  if (auto s = flush_fragment(); !s) return core::fail(s.error());
  if (auto s = flush_fragment(); !s) return core::fail(s.error());
  if (auto s = write_final_length(); !s) return core::fail(fail_write(s.error()).error());
  if (auto s = sync(); !s) return core::fail(s.error());
  if (before_settling && !before_settling()) {
    // Left as a recording cut short: its journal stays, for the next start to finish it.
    finished_ = true;
    journal_.close();
    file_.reset();
    return core::fail(EngineError::other("程式立刻結束，收尾留給下次開始"));
  }
  finished_ = true;
  file_.reset();
  const FinishSummary s = summary();
  // The file's own journal goes only once the file is where it stays: a crash before that finds it
  // whole beside the file it was to replace, and its journal says so.
  if (path_ != target_.path && s.segments > 0) {
    if (auto placed = put_in_place(); !placed) {
      (void)journal_.remove();
      let_go();
      return core::fail(placed.error());
    }
  }
  (void)journal_.remove();
  target_journal_.release();
  let_go();
  log::info(kTarget, "fMP4 檔案收尾完成",
            {log::field("path", path_.string()), log::field("segments", s.segments), log::field("bytes", s.bytes),
             log::field("samples", s.samples)});
  return s;
}

core::Status Fmp4Writer::put_in_place() {
  // Until the old file is gone its journal names no cut: a crash just after the rename must not leave a
  // record that cuts the new file back to the old one's length.
  if (!target_journal_.write_record(journal::kNothingToCut.committed_len, journal::kNothingToCut.fragments))
    (void)target_journal_.remove();
  if (auto placed = core::output_target::rename_into_place(path_, target_); !placed) {
    if (const auto earlier = target_journal_.earlier())
      (void)target_journal_.write_record(earlier->committed_len, earlier->fragments);
    target_journal_.release();
    return core::fail(EngineError::io(fmt::format("錄好的檔案完整留在 {}，但無法取代 {}：{}", shown(path_),
                                                  shown(target_.path), placed.error().to_string())));
  }
  (void)target_journal_.remove();
  path_ = target_.path;
  return {};
}

core::Result<FinishSummary> Fmp4Writer::keep_committed() {
  if (finished_) return summary();
  for (auto& t : tracks_) t.pending.clear();
  auto cut = end_at(file_.get(), committed_len_);
  if (!cut) return core::fail(cut.error());
  bytes_written_ = committed_len_;
  const FinishSummary s = seal();
  target_journal_.release();
  let_go();
  log::warn(kTarget, "寫入失敗，已把失敗前完整的分段收尾成可播放的檔案",
            {log::field("path", path_.string()), log::field("segments", s.segments), log::field("bytes", s.bytes),
             log::field("samples", s.samples)});
  return s;
}

}  // namespace qor::mux::fmp4
