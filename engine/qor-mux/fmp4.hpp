#pragma once
// Fragmented MP4 recordings: the fragment writer with its crash journal. The initialisation segment
// (fmp4_init) and the repair of a recording that did not finish (fmp4_repair) come with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/output_target.hpp"
#include "qor-mux/fmp4_init.hpp"
#include "qor-mux/fmp4_repair.hpp"
#include "qor-mux/journal.hpp"
#include "qor-mux/place.hpp"
#include "qor-mux/scan.hpp"

namespace qor::mux::fmp4 {

struct Sample {
  Bytes data;  // Annex B access unit for video, one raw AAC frame for audio
  std::int64_t time = 0;  // track timescale: 100 ns for video, samples for audio
  std::uint64_t duration = 0;
  bool keyframe = false;
};

struct FinishSummary {
  std::vector<std::uint64_t> samples;
  std::uint64_t bytes = 0;
  std::uint32_t segments = 0;
  bool operator==(const FinishSummary&) const = default;
};

// The place of one recording, taken before it starts and held until nothing more is written there:
// where its file lands once links are followed, the files it holds against every other recording
// (whatever the journals can do), and the journals.
struct Reservation {
  core::output_target::Resolved target;
  // The target and, while it is replaced, the file written beside it.
  place::Hold hold;
  // Where the recording is written until its finish when a file is at the target already
  // (`replacement_path`); nothing when the target is written itself.
  std::optional<std::filesystem::path> replacement;
  // The crash journal of the file written (it may hold no file: the recording then goes on without
  // crash protection, which is logged).
  journal::Journal journal;
  // While a file is replaced, that file's own journal: what an earlier recording of it left there
  // stays for its repair until the new file takes its place, and never outlives the old file.
  journal::Journal target_journal;
};

// Takes `path` for one recording, checking all of it before anything starts. Refused, with the reason,
// while another recording of this user (of this program or another) writes there or beside it, for anything at
// `path` that is no regular file, and for a name with no room beside it for the file a replacement is
// written into. What a replace of the same file cut short left beside it is finished first and moved
// to a name of its own (logged).
core::Result<Reservation> reserve(const std::filesystem::path& path);

// Before a recording at `path` is started: refused as `reserve` refuses, and what earlier recordings of
// the same file left unfinished is finished (a recording of it cut back to its journal's record, and
// what a replace of it cut short left beside it, finished and moved to a name of its own). Holds nothing
// afterwards. Returns what it finished, for the user to be told where each recording is.
core::Result<std::vector<Finished>> prepare(const std::filesystem::path& path);

// Where a recording at `path` started now is written until it finishes: the file beside a file that is
// there already, else the file itself (links followed).
std::filesystem::path written_at(const std::filesystem::path& path);

class Fmp4Writer {
 public:
  // Creates the file and its journal and puts the initialisation segment on disk. Only a new file or a
  // regular one is ever written at `path`; an existing file is replaced by the finish only (until then
  // the recording goes into a new file beside it), so a recording that fails leaves it as it was.
  // The replacement keeps the old file's permissions (and its owner where allowed). A link at `path`
  // stays: the file it leads to is the one written or replaced.
  static core::Result<Fmp4Writer> create(Reservation place, std::vector<TrackInfo> tracks, std::uint32_t segment_ms,
                                         bool fsync);
  // The same for a place it reserves itself.
  static core::Result<Fmp4Writer> create(const std::filesystem::path& path, std::vector<TrackInfo> tracks,
                                         std::uint32_t segment_ms, bool fsync);

  Fmp4Writer(Fmp4Writer&&) = default;
  Fmp4Writer& operator=(Fmp4Writer&&) = delete;
  // Unfinished: writes out what it holds, leaves the journal.
  ~Fmp4Writer();

  // Queues one sample of track `index`; may write a fragment.
  core::Status push(std::size_t index, Sample sample);
  // Writes one fragment from the pending samples (nothing when none is pending).
  core::Status flush_fragment();
  // Forces the file to disk, commits its length and rewrites the journal.
  core::Status sync();
  // Leaves out the video samples still queued whose time is `time` or later (the recording ended
  // before them).
  void drop_video_from(std::int64_t time);
  // Sound track `index` holds `samples` of sound from its edit list's start; the rest of its last
  // frame is encoder padding. Its media still to be written ends there, and at finish its edit list
  // ends the presentation there, so no player plays the padding or counts it in the length.
  void end_track_at(std::size_t index, std::uint64_t samples);
  // Writes the rest, puts a replacement in the place of the file it replaces and removes the journal;
  // a second call returns the same summary. A replacement holding no fragment replaces nothing. When
  // the rename fails, the error names where the whole recording stays. `before_settling` is asked once
  // the file is whole on disk, before anything is renamed or removed: false leaves the file and its
  // journal where they are (the program is ending at once and has said so), and the finish fails.
  core::Result<FinishSummary> finish(const std::function<bool()>& before_settling = {});
  // After a failure: ends the file at its last whole fragment, with the length of what is kept in its
  // header, and removes the journal, as the start-up repair would; what is still queued is dropped.
  // When that cannot be done the journal stays for the repair.
  // The file it replaces is left as it was: what was kept stays in the new file beside it.
  core::Result<FinishSummary> keep_committed();
  // Deletes the file this writer made, and its journal; never the file it was to replace.
  void discard();

  std::uint64_t committed_len() const { return committed_len_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint32_t fragments() const { return fragments_; }
  std::uint64_t total_samples(std::size_t index) const { return tracks_.at(index).total_samples; }
  std::size_t track_count() const { return tracks_.size(); }
  // True while the video track still waits for its first keyframe (earlier video is dropped).
  bool awaiting_keyframe() const;
  // The file being written: the target, or the new file beside it while that is replaced.
  const std::filesystem::path& path() const { return path_; }
  // Where the recording goes: the path asked for, or the file a link there leads to.
  const std::filesystem::path& target() const { return target_.path; }

 private:
  struct PendingSample {
    Bytes data;
    std::int64_t time = 0;
    std::uint32_t duration = 0;
    bool keyframe = false;
  };
  struct TrackState {
    std::vector<PendingSample> pending;
    TrackInfo info;
    std::uint64_t decode_time = 0;
    std::uint64_t total_samples = 0;
    std::uint32_t track_id = 0;
    std::uint32_t timescale = 0;
    std::uint32_t skipped = 0;  // media at the head that the edit list leaves out of the presentation
    std::optional<std::uint64_t> presented;  // media the presentation ends after, once known
  };

  Fmp4Writer() = default;
  // Puts a finished replacement in the place of the file it replaces.
  core::Status put_in_place();
  // Nothing more is written: the files are let go for other recordings.
  void let_go();
  core::Status write_all(std::span<const std::uint8_t> data);
  core::Status fail_write(core::EngineError e);
  core::Status place_video(PendingSample& s);
  // Ends the queued media of a sound track whose end is known at that end.
  static void clip_to_sound(TrackState& t);
  core::Result<Bytes> build_fragment() const;
  // Writes the fragment and moves the file's length, the header's and the journal's past it.
  core::Status commit_fragment(const Bytes& fragment, std::span<const std::uint64_t> counts,
                               std::span<const std::uint64_t> durations);
  // The length of what is written, plus `adding` (per-track durations about to be), into the header.
  core::Status write_length(std::span<const std::uint64_t> adding = {});
  // What a player shows of track `index` whose media ends at `media_end`, in its own timescale.
  std::uint64_t shown_length(std::size_t index, std::uint64_t media_end) const;
  // The finished file's lengths: the header's, and each edit list bounded to its track's own sound.
  core::Status write_final_length();
  FinishSummary summary() const;
  // The file is whole on disk: no more writing, no journal. Returns the summary.
  FinishSummary seal();

  // Let go last: the journals go while the files are still held.
  place::Hold hold_;
  std::optional<std::int64_t> fragment_start_;
  journal::Journal journal_;
  // While a new file beside the target is written, the target's own journal; replaced along with the
  // target.
  journal::Journal target_journal_;
  std::optional<scan::MovieLayout> layout_;
  std::filesystem::path path_;
  core::output_target::Resolved target_;
  std::vector<TrackState> tracks_;
  std::uint32_t segment_ms_ = 0;
  bool fsync_ = false;
  core::UniqueFd file_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t committed_len_ = 0;
  std::uint32_t fragments_ = 0;
  bool audio_only_ = false;
  bool finished_ = false;
  // The first failed write: nothing more is written and every later call reports it.
  std::optional<core::EngineError> broken_;
  // Recording-clock time at which the next video sample is due (absent before the first one).
  std::optional<std::int64_t> video_next_time_;
};

}  // namespace qor::mux::fmp4
