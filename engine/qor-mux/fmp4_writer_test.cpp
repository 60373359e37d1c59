#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "qor-core/log.hpp"
#include "qor-mux/fmp4.hpp"
#include "qor-mux/test_support.hpp"
#include "qor-mux/writer.hpp"

namespace qor::mux {
namespace {

using fmp4::AudioTrack;
using fmp4::Fmp4Writer;
using fmp4::Sample;
using fmp4::TrackInfo;
using fmp4::VideoTrack;
using testing::Bytes;
using testing::hex;
using testing::name_of;

constexpr std::int64_t kFrame = 333'333;  // 30 fps in 100-ns units
const Bytes kParams = hex("00 00 00 01 67 64 00 28 AC | 00 00 00 01 68 EB");

TrackInfo video() { return {VideoTrack{kParams, 320, 240, core::Codec::H264}}; }
TrackInfo audio(std::string name = "系統音訊") { return {AudioTrack{hex("11 90"), std::move(name), 48000, 2}}; }

// An access unit with delimiter; `payload` bytes of slice data.
Sample video_sample(std::int64_t index, bool key, std::size_t payload = 16, std::int64_t t0 = 0) {
  Bytes au = hex(key ? "00 00 00 01 09 10 00 00 00 01 65" : "00 00 00 01 09 30 00 00 00 01 41");
  for (std::size_t i = 0; i < payload; ++i) au.push_back(static_cast<std::uint8_t>(0x80 | (index + i)));
  return Sample{std::move(au), t0 + index * kFrame, kFrame, false};
}

Sample audio_sample(std::int64_t index) { return Sample{Bytes(20, 0x21), index * 1024, 1024, true}; }

bool any_line_has(std::string_view a, std::string_view b = {}) {
  const auto lines = log::take_memory_lines();
  return std::ranges::any_of(lines, [&](const std::string& l) {
    return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  });
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_memory(*log::Filter::parse("info"));
    (void)log::take_memory_lines();
  }
  // A writer of a new file at `path`: a case before it may have left one there, which a writer would
  // replace only at its finish.
  Fmp4Writer make(std::vector<TrackInfo> tracks, std::uint32_t segment_ms = 2000, bool fsync = false) {
    std::filesystem::remove(path);
    return create_at(path, std::move(tracks), segment_ms, fsync);
  }
  static Fmp4Writer create_at(const std::filesystem::path& at, std::vector<TrackInfo> tracks,
                              std::uint32_t segment_ms = 2000, bool fsync = false) {
    auto w = Fmp4Writer::create(at, std::move(tracks), segment_ms, fsync);
    if (!w) {
      // No writer to go on with: end here with the reason on record rather than on a crash.
      ADD_FAILURE() << w.error().to_string();
      std::fflush(stdout);
      std::_Exit(1);
    }
    return std::move(*w);
  }
  std::vector<testing::Fragment> fragments() {
    file = testing::read_file(path);
    return testing::fragments_of(file);
  }
  testing::TempDir dir;
  std::filesystem::path path = dir / "rec.mp4";
  Bytes file;
};

// Per fragment: the sample count of each traf, in traf order.
using Layout = std::vector<std::vector<std::size_t>>;

Layout layout(const std::vector<testing::Fragment>& frags) {
  Layout out;
  for (const auto& f : frags) {
    std::vector<std::size_t> counts;
    for (const auto& t : f.trafs) counts.push_back(t.entries.size());
    out.push_back(counts);
  }
  return out;
}

TEST_F(WriterTest, CutRule) {
  struct Case {
    const char* name;
    std::function<std::vector<TrackInfo>()> tracks;
    std::uint32_t segment_ms;
    std::function<void(Fmp4Writer&)> feed;
    Layout before_finish;
    bool warns;
  };
  const Case cases[] = {
      {"keyframe every 2 s: the keyframe reaching 2000 ms opens the next fragment",
       [] { return std::vector<TrackInfo>{video()}; }, 2000,
       [](Fmp4Writer& w) {
         for (int i = 0; i <= 120; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 60 == 0)).has_value());
       },
       {{60}, {60}}, false},
      {"no keyframe after the first: forced cut past 8000 ms", [] { return std::vector<TrackInfo>{video()}; }, 2000,
       [](Fmp4Writer& w) {
         for (int i = 0; i <= 245; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i == 0)).has_value());
       },
       {{242}}, true},
      {"audio only: 46 frames of 1024 in a 1000 ms fragment", [] { return std::vector<TrackInfo>{audio()}; }, 1000,
       [](Fmp4Writer& w) {
         for (int i = 0; i < 47; ++i) ASSERT_TRUE(w.push(0, audio_sample(i)).has_value());
       },
       {{46}}, false},
      {"idle video track 0: audio waits", [] { return std::vector<TrackInfo>{video(), audio()}; }, 1000,
       [](Fmp4Writer& w) {
         for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.push(1, audio_sample(i)).has_value());
       },
       {}, false},
      {"delimiter-only access units are dropped without a cut", [] { return std::vector<TrackInfo>{video()}; }, 1000,
       [](Fmp4Writer& w) {
         ASSERT_TRUE(w.push(0, video_sample(0, true)).has_value());
         for (int i = 1; i < 100; ++i) ASSERT_TRUE(w.push(0, Sample{hex("00 00 00 01 09 10"), i * kFrame, kFrame, true}).has_value());
       },
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto w = make(c.tracks(), c.segment_ms);
      c.feed(w);
      EXPECT_EQ(layout(fragments()), c.before_finish);
      EXPECT_EQ(w.fragments(), c.before_finish.size());
      EXPECT_EQ(any_line_has("超過分段長度四倍仍未出現關鍵格，強制切段（編碼器 GOP 設定可能未生效）", "limit=8000"), c.warns);
      ASSERT_TRUE(w.finish().has_value());
    }
    const auto frags = fragments();
    for (std::size_t i = 0; i < frags.size(); ++i) EXPECT_EQ(frags[i].sequence, i + 1);
  }
}

TEST_F(WriterTest, FragmentBoxesAndDataOffsets) {
  auto w = make({video(), audio("a"), audio("b")}, 1000);
  ASSERT_TRUE(w.push(0, video_sample(0, true, 10)).has_value());
  ASSERT_TRUE(w.push(2, audio_sample(0)).has_value());
  ASSERT_TRUE(w.push(0, video_sample(1, false, 30)).has_value());
  auto s = w.finish();
  ASSERT_TRUE(s.has_value());
  const auto frags = fragments();
  ASSERT_EQ(frags.size(), 1u);
  const auto& f = frags[0];
  ASSERT_EQ(f.trafs.size(), 2u);  // the idle track has no traf
  EXPECT_EQ(f.trafs[0].track_id, 1u);
  EXPECT_EQ(f.trafs[1].track_id, 3u);
  EXPECT_EQ(f.trafs[0].tfhd_flags, 0x020000u);
  // Video: delimiter dropped, one length-prefixed slice each.
  ASSERT_EQ(f.trafs[0].entries.size(), 2u);
  EXPECT_EQ(f.trafs[0].entries[0].size, 4u + 11);
  EXPECT_EQ(f.trafs[0].entries[0].flags, 0x02000000u);
  EXPECT_EQ(f.trafs[0].entries[1].flags, 0x01010000u);
  EXPECT_EQ(f.trafs[1].entries[0].flags, 0x02000000u);
  const std::size_t moof_size = testing::be32(file, f.offset);
  EXPECT_EQ(f.trafs[0].data_offset, moof_size + 8);
  EXPECT_EQ(f.trafs[1].data_offset, moof_size + 8 + 15 + 35);
  EXPECT_EQ(Bytes(file.begin() + f.offset + f.trafs[1].data_offset, file.begin() + f.offset + f.trafs[1].data_offset + 20),
            Bytes(20, 0x21));
  EXPECT_EQ(s->samples, (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_EQ(s->bytes, file.size());
  EXPECT_EQ(s->segments, 1u);
}

TEST_F(WriterTest, JournalFollowsEveryFragmentAndFinishRemovesIt) {
  auto w = make({video()}, 1000, /*fsync=*/false);
  auto rec = journal::read(path);
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ(**rec, (journal::JournalRecord{std::filesystem::file_size(path), 0}));  // the init segment
  for (int i = 0; i <= 60; ++i) {
    ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)).has_value());
    rec = journal::read(path);
    ASSERT_TRUE(rec.has_value() && rec->has_value());
    EXPECT_EQ((*rec)->fragments, w.fragments());
    EXPECT_EQ((*rec)->committed_len, w.committed_len());
    EXPECT_EQ(w.committed_len(), std::filesystem::file_size(path));
  }
  EXPECT_EQ(w.fragments(), 2u);
  EXPECT_EQ(w.total_samples(0), 60u);

  auto s = w.finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->segments, 3u);  // the held-back keyframe gets its own fragment
  EXPECT_EQ(s->samples, std::vector<std::uint64_t>{61});
  EXPECT_FALSE(std::filesystem::exists(journal::journal_path(path)));
  EXPECT_TRUE(any_line_has("fMP4 檔案收尾完成", "samples=[61]"));
  auto again = w.finish();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(std::filesystem::file_size(path), s->bytes);
  EXPECT_EQ(w.push(0, video_sample(61, true)).error(), core::EngineError::other("檔案已收尾，不能再寫入"));
}

// A file cut at any moment shows players (which read the length from the header) how long it is: the
// header names the end of the latest track after every fragment, not only at the finish.
TEST_F(WriterTest, HeaderNamesTheLengthAfterEveryFragment) {
  auto w = make({video(), audio()}, 1000);
  std::int64_t next_audio = 0;
  std::size_t checked = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)).has_value());
    // The sound runs 0.1 s ahead of the pictures, so it is the later track at every cut.
    for (; next_audio * 1024 * 10'000'000 / 48000 <= (i + 3) * kFrame; ++next_audio)
      ASSERT_TRUE(w.push(1, audio_sample(next_audio)).has_value());
    const auto frags = fragments();
    if (frags.size() == checked) continue;
    checked = frags.size();
    SCOPED_TRACE("after fragment " + std::to_string(checked));
    const auto ends = testing::fragment_ends_seconds(file);
    EXPECT_GT(ends.back(), static_cast<double>(checked));  // the pictures end at 1 s per fragment
    EXPECT_NEAR(testing::header_seconds(file).value_or(-1), ends.back(), 0.0011);
  }
  EXPECT_EQ(checked, 3u);
  ASSERT_TRUE(w.finish().has_value());
  const auto ends = testing::fragment_ends_seconds(testing::read_file(path));
  EXPECT_NEAR(testing::header_seconds(testing::read_file(path)).value_or(-1), ends.back(), 0.0011);
}

TEST_F(WriterTest, FinishWithHeldKeyframeWritesTwoFragments) {
  auto w = make({video()}, 1000);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i == 0 || i == 4)).has_value());
  ASSERT_TRUE(w.finish().has_value());
  EXPECT_EQ(layout(fragments()), (Layout{{4}, {1}}));
}

TEST_F(WriterTest, CreateAndPushErrors) {
  struct Case {
    const char* name;
    std::vector<TrackInfo> tracks;
    std::uint32_t segment_ms;
    core::EngineError error;
  };
  const Case cases[] = {
      {"no track", {}, 1000, core::EngineError::bad_config("至少要有一條軌道")},
      {"zero length", {audio()}, 0, core::EngineError::bad_config("分段長度不能為零")},
      {"video without parameter sets",
       {{VideoTrack{{}, 320, 240, core::Codec::H264}}},
       1000,
       core::EngineError::bad_config("視訊軌缺少 SPS/PPS。請先向編碼器取得第一個封包再建立檔案")},
      {"AV1", {{VideoTrack{hex("00 00 01 12 00"), 320, 240, core::Codec::Av1}}}, 1000,
       core::EngineError::other("建立 avcC 需要至少一個 SPS")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Fmp4Writer::create(path, c.tracks, c.segment_ms, false);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.error);
  }
  auto bad_path = Fmp4Writer::create(dir / "missing" / "x.mp4", {audio()}, 1000, false);
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().kind(), core::ErrorKind::Io);

  auto w = make({video(), audio()});
  EXPECT_EQ(w.push(2, audio_sample(0)).error(), core::EngineError::other("軌道索引 2 不存在"));
}

// Dropping an unfinished writer writes one fragment of what it holds (losing a held-back keyframe),
// and leaves the journal naming the file's end.
TEST_F(WriterTest, DropWritesOutAndKeepsJournal) {
  {
    auto w = make({video(), audio()}, 1000);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i == 0 || i == 4)).has_value());
    ASSERT_TRUE(w.push(1, audio_sample(0)).has_value());
  }
  EXPECT_TRUE(any_line_has("fMP4 寫入器未經 finish 就被銷毀，嘗試寫出剩餘分段", path.string()));
  EXPECT_EQ(layout(fragments()), (Layout{{4, 1}}));
  auto rec = journal::read(path);
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ(**rec, (journal::JournalRecord{file.size(), 1}));
}

// The video timeline stays on the recording clock: it starts at the first sample's time, and a
// skipped frame slot lengthens the sample before it (or moves the next fragment's start).
TEST_F(WriterTest, VideoTimelineFollowsRecordingClock) {
  auto w = make({video(), audio()}, 1000);
  const std::int64_t t0 = 5'000'000;
  ASSERT_TRUE(w.push(0, video_sample(0, true, 16, t0)).has_value());
  ASSERT_TRUE(w.push(0, video_sample(1, false, 16, t0)).has_value());
  ASSERT_TRUE(w.push(0, video_sample(3, false, 16, t0)).has_value());   // slot 2 skipped
  ASSERT_TRUE(w.push(0, video_sample(30, true, 16, t0)).has_value());   // cut; 4..29 skipped
  ASSERT_TRUE(w.push(0, video_sample(31, false, 16, t0)).has_value());
  ASSERT_TRUE(w.push(1, audio_sample(0)).has_value());
  ASSERT_TRUE(w.flush_fragment().has_value());                          // 30 and 31 written
  ASSERT_TRUE(w.push(0, video_sample(40, true, 16, t0)).has_value());   // gap after a written sample
  ASSERT_TRUE(w.finish().has_value());
  const auto frags = fragments();
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_EQ(frags[0].trafs[0].decode_time, static_cast<std::uint64_t>(t0));
  std::vector<std::uint32_t> durations;
  for (const auto& e : frags[0].trafs[0].entries) durations.push_back(e.duration);
  EXPECT_EQ(durations, (std::vector<std::uint32_t>{kFrame, 2 * kFrame, 27 * kFrame}));
  EXPECT_EQ(frags[1].trafs[0].decode_time, static_cast<std::uint64_t>(t0 + 30 * kFrame));
  EXPECT_EQ(frags[1].trafs[1].decode_time, 0u);  // audio starts at 0
  EXPECT_EQ(frags[2].trafs[0].decode_time, static_cast<std::uint64_t>(t0 + 40 * kFrame));
}

TEST_F(WriterTest, VideoBeforeFirstKeyframeIsDropped) {
  auto w = make({video()}, 1000);
  EXPECT_TRUE(w.awaiting_keyframe());
  ASSERT_TRUE(w.push(0, video_sample(0, false)).has_value());
  ASSERT_TRUE(w.push(0, video_sample(1, false)).has_value());
  EXPECT_TRUE(w.awaiting_keyframe());
  ASSERT_TRUE(w.push(0, video_sample(2, true)).has_value());
  EXPECT_FALSE(w.awaiting_keyframe());
  ASSERT_TRUE(w.push(0, video_sample(3, false)).has_value());
  auto s = w.finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->samples, std::vector<std::uint64_t>{2});
  const auto frags = fragments();
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].trafs[0].entries[0].flags, 0x02000000u);
  EXPECT_EQ(frags[0].trafs[0].decode_time, static_cast<std::uint64_t>(2 * kFrame));
}

// Runs `body` in a child whose files may not grow past `limit` bytes (a write past it fails, as on a
// full disk), so the limit stays there; the child's exit code.
int with_file_limit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Pushes 1 kB pictures until a write fails; 0 when it failed as an I/O error and the writer stays stopped.
int push_until_failure(Fmp4Writer& w) {
  core::Status st;
  int i = 0;
  for (; i < 1000 && st; ++i) st = w.push(0, video_sample(i, i % 30 == 0, 1000));
  if (st || st.error().kind() != core::ErrorKind::Io) return 11;
  if (w.push(0, video_sample(i, true, 1000))) return 12;
  return 0;
}

// A write that fails part-way (here: the file size limit) stops the writer and cuts the file back to
// the length its journal names.
TEST_F(WriterTest, FailedWriteCutsBackToCommittedLength) {
  ASSERT_EQ(with_file_limit(150'000, [&] {
              auto w = Fmp4Writer::create(path, {video()}, 1000, false);
              if (!w) return 10;
              if (const int failed = push_until_failure(*w)) return failed;
              return w->finish() ? 13 : 0;
            }),
            0);
  const auto frags = fragments();
  ASSERT_EQ(frags.size(), 4u);  // about 31 kB each below the 150 kB limit
  EXPECT_EQ(frags.back().end, file.size());
  auto rec = journal::read(path);
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ(**rec, (journal::JournalRecord{file.size(), 4}));
}

// The program still runs after a failed write and finishes the file at once, as the start-up repair
// would: the whole fragments, their length in the header, no journal. A file that could not even take
// its header is removed with its journal.
TEST_F(WriterTest, FailedRecordingIsFinishedAtItsLastWholeFragment) {
  ASSERT_EQ(with_file_limit(150'000, [&] {
              auto w = Fmp4Writer::create(path, {video()}, 1000, false);
              if (!w) return 10;
              if (const int failed = push_until_failure(*w)) return failed;
              auto kept = w->keep_committed();
              if (!kept || kept->segments != 4 || kept->samples != std::vector<std::uint64_t>{120}) return 13;
              if (w->push(0, video_sample(0, true))) return 14;
              return any_line_has("寫入失敗，已把失敗前完整的分段收尾成可播放的檔案", "segments=4") ? 0 : 15;
            }),
            0);
  const auto frags = fragments();
  ASSERT_EQ(frags.size(), 4u);
  EXPECT_EQ(frags.back().end, file.size());
  EXPECT_FALSE(std::filesystem::exists(journal::journal_path(path)));
  EXPECT_NEAR(testing::header_seconds(file).value_or(-1), 120 * kFrame / 1e7, 0.0011);

  std::filesystem::remove(path);
  ASSERT_EQ(with_file_limit(500, [&] {
              auto w = Fmp4Writer::create(path, {video(), audio()}, 1000, false);
              return !w && w.error().kind() == core::ErrorKind::Io ? 0 : 10;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(journal::journal_path(path)));
}

// A recording at the path of an existing file goes into a new file beside it and takes the old file's
// place only once finished whole: a failure, a finish with nothing in it or a writer that never finished
// leaves the old file as it was, and what was recorded stays beside it.
TEST_F(WriterTest, AnExistingFileIsReplacedOnlyByAFinishedRecording) {
  enum class End { Finish, FinishEmptyAndDiscard, KeepCommitted, Drop };
  struct Case {
    const char* name;
    End end;
    int frames;
    bool replaced;
    bool beside;  // the recording stays in the new file beside the old one
    bool journal;
  };
  const Case cases[] = {
      {"finished", End::Finish, 90, true, false, false},
      {"nothing recorded", End::FinishEmptyAndDiscard, 0, false, false, false},
      {"failed after fragments", End::KeepCommitted, 90, false, true, false},
      {"never finished", End::Drop, 90, false, true, true},
  };
  const std::string old_text = "the user's earlier file";
  const auto beside = dir / "rec.quorin-new.mp4";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(beside);
    std::filesystem::remove(journal::journal_path(beside));
    testing::write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size()));
    {
      auto w = create_at(path, {video()}, 1000);
      EXPECT_EQ(w.path(), beside);
      EXPECT_EQ(w.target(), path);
      for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
      if (c.end == End::Finish || c.end == End::FinishEmptyAndDiscard) {
        auto done = w.finish();
        ASSERT_TRUE(done) << done.error().to_string();
        if (c.end == End::FinishEmptyAndDiscard) w.discard();
      } else if (c.end == End::KeepCommitted) {
        ASSERT_TRUE(w.keep_committed());
      }
    }
    const auto now = testing::read_file(path);
    if (c.replaced) {
      EXPECT_EQ(testing::fragments_of(now).size(), 3u);
    } else {
      EXPECT_EQ(std::string(now.begin(), now.end()), old_text);
    }
    EXPECT_EQ(std::filesystem::exists(beside), c.beside);
    if (c.beside) {
      EXPECT_FALSE(testing::fragments_of(testing::read_file(beside)).empty());
    }
    EXPECT_EQ(std::filesystem::exists(journal::journal_path(beside)), c.journal);
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(path)));
  }
}

// Nothing but a regular file is written at the path asked for: a pipe or a folder there is refused
// before anything is created, and stays.
TEST_F(WriterTest, APathThatIsNoFileIsRefusedAndLeftAlone) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto folder = dir / "folder.mp4";
  std::filesystem::create_directory(folder);
  for (const auto& target : {path, folder}) {
    SCOPED_TRACE(target.string());
    auto w = Fmp4Writer::create(target, {video()}, 1000, false);
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().to_string().find(target.string()), std::string::npos) << w.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(target)));
  }
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A journal name taken by something that is not a journal (a pipe here) is neither truncated, waited
// on nor deleted: the recording goes on without a journal.
TEST_F(WriterTest, AJournalNameTakenByANodeIsLeftAlone) {
  const auto taken = journal::journal_path(path);
  ASSERT_EQ(::mkfifo(taken.c_str(), 0600), 0);
  {
    auto w = make({video()}, 1000);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
    ASSERT_TRUE(w.finish());
  }
  EXPECT_TRUE(std::filesystem::is_fifo(taken));
  EXPECT_EQ(testing::fragments_of(testing::read_file(path)).size(), 2u);
}

// A replacement keeps what the user had set on the file: its permissions, and a link in its place stays
// a link whose file (in another folder here) gets the recording. Nothing is left beside either.
TEST_F(WriterTest, AReplacementKeepsTheModeAndALinkStaysALink) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    fs::path asked;    // the path given to the writer
    fs::path written;  // the file that must hold the recording
    mode_t mode;
    bool link;
  };
  const Case cases[] = {
      {"a private file", dir / "private.mp4", dir / "private.mp4", 0600, false},
      {"a file shared with the group", dir / "group.mp4", dir / "group.mp4", 0640, false},
      {"a link to a file elsewhere", dir / "link.mp4", elsewhere / "real.mp4", 0600, true},
  };
  const std::string old_text = "the user's earlier file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(c.written, std::span(reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size()));
    ASSERT_EQ(::chmod(c.written.c_str(), c.mode), 0);
    if (c.link) fs::create_symlink(c.written, c.asked);
    {
      auto w = create_at(c.asked, {video()}, 1000);
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
      auto done = w.finish();
      ASSERT_TRUE(done) << done.error().to_string();
    }
    EXPECT_EQ(fs::is_symlink(c.asked), c.link);
    EXPECT_EQ(testing::fragments_of(testing::read_file(c.written)).size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    for (const auto& folder : {dir.path(), elsewhere}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        EXPECT_TRUE(name.find("quorin") == std::string::npos) << name;
      }
    }
  }
}

// One recording per file at a time: while one writes it, a second is refused before it makes anything,
// whether the first writes the file itself or a replacement beside it; the first's file stays whole.
TEST_F(WriterTest, ASecondRecordingOfTheSameFileIsRefused) {
  namespace fs = std::filesystem;
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    if (existing) testing::write_file(path, Bytes(100, 7));
    auto first = create_at(path, {video()}, 1000);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(first.push(0, video_sample(i, i % 30 == 0)));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;

    auto second = Fmp4Writer::create(path, {video()}, 1000, false);
    ASSERT_FALSE(second.has_value());
    const auto text = second.error().to_string();
    EXPECT_NE(text.find("另一個錄製正在寫入"), std::string::npos) << text;
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
    std::size_t after = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++after;
    EXPECT_EQ(after, entries);

    for (int i = 30; i < 60; ++i) ASSERT_TRUE(first.push(0, video_sample(i, i % 30 == 0)));
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(fragments().size(), 2u);
    // Once it has ended the file is free again.
    auto third = Fmp4Writer::create(path, {video()}, 1000, false);
    EXPECT_TRUE(third.has_value());
  }
}

// A journal an earlier crash left beside the file goes with that file: gone once a recording has
// replaced it (a start-up repair would otherwise cut the new file to the old length), and kept when the
// recording never took the file's place, for the repair of the old file.
TEST_F(WriterTest, AStaleJournalGoesWithTheFileItWasFor) {
  const journal::JournalRecord stale{8192, 3};
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "replaced" : "never finished");
    std::filesystem::remove(dir / "rec.quorin-new.mp4");
    std::filesystem::remove(journal::journal_path(dir / "rec.quorin-new.mp4"));
    testing::write_file(path, Bytes(10000, 7));
    {
      auto old = journal::Journal::create(path);
      ASSERT_TRUE(old.write_record(stale.committed_len, stale.fragments));
      old.close();
    }
    {
      auto w = create_at(path, {video()}, 1000);
      for (int i = 0; i < 90; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
      if (finished) {
        ASSERT_TRUE(w.finish());
      }
    }
    const auto left = journal::read(path);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, finished ? std::nullopt : std::optional(stale));
    if (finished) {
      EXPECT_EQ(fragments().size(), 3u);
    }
  }
}

// A crash while a recording replaces a file leaves the old file to the repair untouched (its journal,
// there only to guard it, names no cut), and the recording beside it is finished by its own journal and
// moved to a name of its own beside the old file, where the repair says it is.
TEST_F(WriterTest, ACrashWhileReplacingLeavesTheOldFileAsItWas) {
  const Bytes old(5000, 7);
  testing::write_file(path, old);
  const pid_t child = ::fork();
  if (child == 0) {
    auto w = Fmp4Writer::create(path, {video()}, 1000, false);
    if (!w) ::_exit(1);
    for (int i = 0; i < 90; ++i) (void)w->push(0, video_sample(i, i % 30 == 0));
    ::_exit(0);  // as a crash: nothing finished, nothing let go
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto beside = dir / "rec.quorin-new.mp4";
  const auto kept = dir / "rec_2.mp4";
  {
    ASSERT_TRUE(fmp4::recover(path));
    auto moved = fmp4::repair(journal::journal_path(beside));
    ASSERT_TRUE(moved) << moved.error().to_string();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ(**moved, (fmp4::Finished{kept, path, beside, 0, 2}));
  }
  for (const auto& recording : {path, beside, kept}) EXPECT_FALSE(std::filesystem::exists(journal::journal_path(recording)));
  EXPECT_EQ(testing::read_file(path), old);
  EXPECT_FALSE(std::filesystem::exists(beside));
  EXPECT_EQ(testing::fragments_of(testing::read_file(kept)).size(), 2u);
}

// The finished recording goes only over the file that was there when it began: one put in its place
// meanwhile stays, and the recording is kept whole beside it, where the error says.
TEST_F(WriterTest, TheRenameGoesOnlyOverTheFileThatWasChecked) {
  testing::write_file(path, Bytes(100, 7));
  auto w = create_at(path, {video()}, 1000);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
  const auto swapped = dir / "swapped";
  testing::write_file(swapped, Bytes(50, 9));
  std::filesystem::rename(swapped, path);
  auto done = w.finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().to_string().find(w.path().string()), std::string::npos) << done.error().to_string();
  EXPECT_EQ(testing::read_file(path), Bytes(50, 9));
  EXPECT_EQ(testing::fragments_of(testing::read_file(w.path())).size(), 2u);
}

// Names of any length the folder takes are recorded, new and replaced: the journal's name and the
// replacement's are cut short with a mark of the whole name, and the journal says whose it is, so
// that a recording left unfinished is repaired all the same. A name whose extension leaves no room for
// the replacement's is refused before anything is made, with the reason.
TEST_F(WriterTest, NamesOfAnyLegalLengthAreRecordedNewAndReplaced) {
  namespace fs = std::filesystem;
  for (std::size_t bytes = 240; bytes <= 255; ++bytes) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (existing ? " bytes, replaced" : " bytes, new"));
      fs::remove_all(dir.path());
      fs::create_directories(dir.path());
      const auto target = dir / name_of(bytes, ".mp4");
      ASSERT_EQ(target.filename().native().size(), bytes);
      if (existing) testing::write_file(target, Bytes(100, 7));
      {
        auto w = create_at(target, {video()}, 1000);
        EXPECT_EQ(w.path() != target, existing);
        const auto journal = journal::journal_path(w.path());
        EXPECT_LE(journal.filename().native().size(), 255u);
        EXPECT_TRUE(fs::exists(journal));
        for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
        ASSERT_TRUE(w.finish());
      }
      EXPECT_EQ(testing::fragments_of(testing::read_file(target)).size(), 2u);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{target.filename().string()});

      // Left unfinished, it is repaired by its journal, which names it.
      fs::remove(target);
      {
        auto w = create_at(target, {video()}, 1000);
        for (int i = 0; i < 45; ++i) ASSERT_TRUE(w.push(0, video_sample(i, i % 30 == 0)));
      }
      std::ofstream(target, std::ios::binary | std::ios::app) << "torn";
      auto repaired = fmp4::recover(target);
      ASSERT_TRUE(repaired) << repaired.error().to_string();
      EXPECT_EQ(*repaired, 4u);
      EXPECT_EQ(testing::fragments_of(testing::read_file(target)).size(), 2u);
      EXPECT_FALSE(fs::exists(journal::journal_path(target)));
    }
  }
  fs::remove_all(dir.path());
  fs::create_directories(dir.path());
  const auto no_room = dir / ("a." + std::string(250, 'x'));
  testing::write_file(no_room, Bytes(100, 7));
  auto refused = Fmp4Writer::create(no_room, {video()}, 1000, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("副檔名太長"), std::string::npos) << refused.error().to_string();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(WriterTest, CreateOutputMapsSlotsToTracks) {
  std::map<std::size_t, writer::AudioAnnouncement> audio_in = {{1, {hex("11 90"), "麥克風", 48000, 2}},
                                                               {0, {hex("11 90"), "系統音訊", 48000, 2}}};
  {
    auto out = writer::create_output(path, 1000, false, core::Codec::H264, true, std::nullopt, audio_in, 0);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), core::EngineError::other("沒有視訊軌資訊，無法建檔"));
  }
  {
    auto out = writer::create_output(path, 1000, false, core::Codec::H264, true,
                                     writer::VideoAnnouncement{kParams, 320, 240}, audio_in, 1);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->track_of_slot, (std::map<std::size_t, std::size_t>{{0, 1}, {1, 2}}));
    EXPECT_EQ(out->writer.track_count(), 3u);
    EXPECT_TRUE(any_line_has("建立輸出檔案", "missing=1"));
    ASSERT_TRUE(out->writer.finish().has_value());
  }
  std::filesystem::remove(path);  // a new file: an empty recording replaces none
  {
    auto out = writer::create_output(path, 1000, false, core::Codec::H264, false, std::nullopt, audio_in, 0);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->track_of_slot, (std::map<std::size_t, std::size_t>{{0, 0}, {1, 1}}));
    ASSERT_TRUE(out->writer.finish().has_value());
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(testing::read_file(path).data() + 8), 4), "M4A ");
}

}  // namespace
}  // namespace qor::mux
