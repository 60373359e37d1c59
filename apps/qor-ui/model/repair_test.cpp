#include "qor-ui/model/repair.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>

// The console program's runner, given the program's file at each run (found beside this test's).
#define QOR_CLI_PROGRAM ""
#include "qor-cli/program_run_test.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/fmp4.hpp"
#include "qor-mux/journal.hpp"
#include "qor-mux/test_support.hpp"

// Calls that each cost a round trip to the server on a network file system, counted while
// `g_counting` is set: the start-up repair runs on the thread that draws the first window.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_costly_calls{0};
template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* buf) {
  static const auto real = next_definition<int (*)(const char*, struct statvfs*)>("statvfs");
  if (g_counting) ++g_costly_calls;
  return real(path, buf);
}

extern "C" int lstat(const char* path, struct stat* buf) {
  static const auto real = next_definition<int (*)(const char*, struct stat*)>("lstat");
  if (g_counting) ++g_costly_calls;
  return real(path, buf);
}

extern "C" int stat(const char* path, struct stat* buf) {
  static const auto real = next_definition<int (*)(const char*, struct stat*)>("stat");
  if (g_counting) ++g_costly_calls;
  return real(path, buf);
}

namespace qor::ui::repair {
namespace {

namespace fs = std::filesystem;
using i18n::Lang;
using mux::testing::Bytes;
using mux::testing::TempDir;

constexpr std::string_view kRepaired = "A recording that ended unexpectedly was repaired";

void make_file(const fs::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

// A journal as the recording engine leaves it after a crash.
void make_journal(const fs::path& recording, std::uint64_t committed, std::uint32_t fragments) {
  auto journal = mux::journal::Journal::create(recording);
  ASSERT_TRUE(journal.has_file());
  ASSERT_TRUE(journal.write_record(committed, fragments).has_value());
  journal.close();
}

// The same 20 bytes under any name.
void write_record_file(const fs::path& p, std::uint64_t committed) {
  std::string rec = "QUORINJ1";
  for (int i = 0; i < 8; ++i) rec.push_back(static_cast<char>(committed >> (8 * i)));
  rec.append(4, '\0');
  std::ofstream(p, std::ios::binary) << rec;
}

bool has_journal(const fs::path& recording) { return fs::exists(mux::journal::journal_path(recording)); }

std::vector<std::string> lines_with(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : log::take_memory_lines())
    if (l.find(text) != std::string::npos) out.push_back(std::move(l));
  return out;
}

// A real recording made by the fragment writer.
mux::fmp4::TrackInfo video_track() {
  return {mux::fmp4::VideoTrack{mux::testing::hex("00 00 00 01 67 64 00 28 AC 00 00 00 01 68 EB"), 320, 240,
                                core::Codec::H264}};
}

mux::fmp4::Sample frame(std::int64_t index) {
  constexpr std::int64_t kFrame = 333'333;
  Bytes au = mux::testing::hex(index % 10 == 0 ? "00 00 00 01 09 10 00 00 00 01 65" : "00 00 00 01 09 30 00 00 00 01 41");
  au.resize(au.size() + 200, static_cast<std::uint8_t>(0x80 | index));
  return {std::move(au), index * kFrame, kFrame, false};
}

// A recording of `frames` frames as the writer leaves it when the program dies between fragments:
// whole fragments, the journal naming all of them.
void make_unfinished_recording(const fs::path& rec, std::int64_t frames = 40) {
  auto writer = mux::fmp4::Fmp4Writer::create(rec, {video_track()}, 200, false);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  for (std::int64_t i = 0; i < frames; ++i) ASSERT_TRUE(writer->push(0, frame(i)).has_value());
  ASSERT_TRUE(writer->sync().has_value());
}

// Half a fragment after the whole ones: a moof header that promises more than follows.
void append_torn_fragment(const fs::path& rec) {
  std::ofstream out(rec, std::ios::binary | std::ios::app);
  out.write("\x00\x00\x10\x00moof", 8);
  out << std::string(1500, '\x5a');
}

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A file that must come out of the repair byte for byte as it went in, its time of change too.
struct Untouched {
  explicit Untouched(fs::path p) : path(std::move(p)), bytes(mux::testing::read_file(path)) {
    fs::last_write_time(path, fs::file_time_type{} + std::chrono::hours(24 * 365 * 40));
    when = fs::last_write_time(path);
  }
  void check() const {
    EXPECT_EQ(mux::testing::read_file(path), bytes) << path;
    EXPECT_EQ(fs::last_write_time(path), when) << path;
  }
  fs::path path;
  Bytes bytes;
  fs::file_time_type when;
};

// The repair said why it refused, once, and kept the journal for the user to look at.
void expect_refused(const fs::path& recording, std::string_view why) {
  EXPECT_TRUE(has_journal(recording));
  const auto lines = lines_with("修復失敗");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_memory(*log::Filter::parse("info"));
    (void)log::take_memory_lines();
  }
  fs::path at(std::string_view name) const { return dir / name; }
  TempDir dir;
};

struct RepairCase {
  const char* name;
  std::function<void(const fs::path&)> setup;
  RepairTotals totals;
  std::optional<std::string> toast;
  std::function<void(const fs::path&)> check;
};

TEST_F(RepairTest, FolderTable) {
  std::vector<Untouched> untouched;  // files a case expects the repair to leave as they are
  const std::vector<RepairCase> cases = {
      {"no journal",
       [](const fs::path& d) { make_file(d / "a.mp4", 1000); },
       {},
       std::nullopt,
       [](const fs::path& d) { EXPECT_EQ(fs::file_size(d / "a.mp4"), 1000u); }},
      {"cut back to the committed length",
       [](const fs::path& d) {
         make_file(d / "a.mp4", 10'000'000);
         make_journal(d / "a.mp4", 9'000'000, 12);
       },
       {1, 1'000'000},
       std::string(kRepaired) + "（1 個檔案，捨棄 976.6 KB）",
       [](const fs::path& d) {
         EXPECT_EQ(fs::file_size(d / "a.mp4"), 9'000'000u);
         EXPECT_FALSE(has_journal(d / "a.mp4"));
       }},
      {"two recordings summed",
       [](const fs::path& d) {
         make_file(d / "a.mp4", 10'000'000);
         make_journal(d / "a.mp4", 9'000'000, 12);
         make_file(d / "b.m4a", 3000);
         make_journal(d / "b.m4a", 1000, 1);
       },
       {2, 1'002'000},
       std::string(kRepaired) + "（2 個檔案，捨棄 978.5 KB）",
       [](const fs::path& d) {
         EXPECT_EQ(fs::file_size(d / "b.m4a"), 1000u);
         EXPECT_FALSE(has_journal(d / "b.m4a"));
       }},
      {"equal or shorter: only the journal goes",
       [](const fs::path& d) {
         make_file(d / "equal.mp4", 5000);
         make_journal(d / "equal.mp4", 5000, 3);
         make_file(d / "short.mp4", 4000);
         make_journal(d / "short.mp4", 5000, 3);
       },
       {},
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(fs::file_size(d / "equal.mp4"), 5000u);
         EXPECT_EQ(fs::file_size(d / "short.mp4"), 4000u);
         EXPECT_FALSE(has_journal(d / "equal.mp4"));
         EXPECT_FALSE(has_journal(d / "short.mp4"));
       }},
      {"missing recording: the journal goes",
       [](const fs::path& d) { make_journal(d / "gone.mp4", 5000, 3); },
       {},
       std::nullopt,
       [](const fs::path& d) { EXPECT_FALSE(has_journal(d / "gone.mp4")); }},
      {"short or foreign journal stays",
       [](const fs::path& d) {
         make_file(d / "short.mp4", 5000);
         std::ofstream(mux::journal::journal_path(d / "short.mp4"), std::ios::binary) << "QUORINJ1\x01\x02";
         make_file(d / "magic.mp4", 5000);
         std::ofstream(mux::journal::journal_path(d / "magic.mp4"), std::ios::binary) << std::string(20, 'x');
       },
       {},
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(fs::file_size(d / "short.mp4"), 5000u);
         EXPECT_EQ(fs::file_size(d / "magic.mp4"), 5000u);
         EXPECT_TRUE(has_journal(d / "short.mp4"));
         EXPECT_TRUE(has_journal(d / "magic.mp4"));
       }},
      {"other names are not journals",
       [](const fs::path& d) {
         make_file(d / "c.mp4", 100);
         write_record_file(d / "c.mp4.QUORIN-JOURNAL", 50);
         make_file(d / "e.mp4", 100);
         write_record_file(d / "e.mp4.quorin-journal.bak", 50);
         write_record_file(d / ".quorin-journal", 50);
       },
       {},
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(fs::file_size(d / "c.mp4"), 100u);
         EXPECT_EQ(fs::file_size(d / "e.mp4"), 100u);
         EXPECT_TRUE(fs::exists(d / "c.mp4.QUORIN-JOURNAL"));
         EXPECT_TRUE(fs::exists(d / "e.mp4.quorin-journal.bak"));
         EXPECT_TRUE(fs::exists(d / ".quorin-journal"));
       }},
      {"recording that is not a file keeps its journal",
       [](const fs::path& d) {
         fs::create_directory(d / "dir.mp4");
         make_journal(d / "dir.mp4", 10, 1);
         // A recording whose metadata cannot be read, though it is there.
         fs::create_symlink("loop.mp4", d / "loop.mp4");
         make_journal(d / "loop.mp4", 10, 1);
       },
       {},
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_TRUE(has_journal(d / "dir.mp4"));
         EXPECT_TRUE(has_journal(d / "loop.mp4"));
       }},
      // What follows is never ours to change: the file stays as it is, the start-up goes on, and the
      // log says why.
      {"a FIFO under a journal's name is passed by, not opened",
       [&](const fs::path& d) {
         make_unfinished_recording(d / "x.mp4");
         append_torn_fragment(d / "x.mp4");
         fs::remove(mux::journal::journal_path(d / "x.mp4"));
         ASSERT_EQ(::mkfifo(mux::journal::journal_path(d / "x.mp4").c_str(), 0644), 0);
         untouched.emplace_back(d / "x.mp4");
       },
       {},
       std::nullopt,
       [&](const fs::path& d) {
         EXPECT_EQ(fs::status(mux::journal::journal_path(d / "x.mp4")).type(), fs::file_type::fifo);
         EXPECT_EQ(lines_with("略過不是一般檔案的當機復原記錄").size(), 1u);
       }},
      {"a journal naming less than the header is not this file's",
       [&](const fs::path& d) {
         make_unfinished_recording(d / "x.mp4");
         append_torn_fragment(d / "x.mp4");
         make_journal(d / "x.mp4", 100, 3);
         untouched.emplace_back(d / "x.mp4");
       },
       {},
       std::nullopt,
       [](const fs::path& d) { expect_refused(d / "x.mp4", "當機復原記錄所記的長度 100 位元組短於檔頭"); }},
      {"a sample count past what the file holds",
       [&](const fs::path& d) {
         make_unfinished_recording(d / "x.mp4");
         // Four billion samples of the default duration in the first fragment's run: no per-sample
         // fields, so nothing in the box itself bounds the count.
         auto bytes = mux::testing::read_file(d / "x.mp4");
         const auto first = mux::testing::fragments_of(bytes).at(0);
         std::size_t at = first.offset;
         while (std::memcmp(bytes.data() + at, "trun", 4) != 0) ++at;
         at += 4;  // its version and flags
         put_be32(bytes, at, 0x00000001);
         put_be32(bytes, at + 4, 0xFFFFFFFF);
         mux::testing::write_file(d / "x.mp4", bytes);
         append_torn_fragment(d / "x.mp4");
         untouched.emplace_back(d / "x.mp4");
       },
       {},
       std::nullopt,
       [](const fs::path& d) { expect_refused(d / "x.mp4", "樣本數超過檔案能容納的數量"); }},
      {"a finished file whose journal outlived it",
       [&](const fs::path& d) {
         auto writer = mux::fmp4::Fmp4Writer::create(d / "x.mp4", {video_track()}, 200, false);
         ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
         for (std::int64_t i = 0; i < 40; ++i) ASSERT_TRUE(writer->push(0, frame(i)).has_value());
         const auto summary = writer->finish();
         ASSERT_TRUE(summary.has_value());
         // The last record the writer wrote, left behind when the folder let no file be removed.
         make_journal(d / "x.mp4", summary->bytes, summary->segments);
         untouched.emplace_back(d / "x.mp4");
       },
       {},
       std::nullopt,
       [&](const fs::path& d) {
         EXPECT_FALSE(has_journal(d / "x.mp4"));
         EXPECT_TRUE(lines_with("修復").empty());
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    untouched.clear();
    c.setup(folder.path());
    (void)log::take_memory_lines();
    EXPECT_EQ(repair_folder(folder.path()), c.totals);
    for (const auto& u : untouched) u.check();
    c.check(folder.path());
    EXPECT_EQ(toast_text(c.totals, Lang::En), c.toast);
  }
}

TEST_F(RepairTest, ToastInBothLanguages) {
  EXPECT_EQ(toast_text({1, 1023}, Lang::ZhHant), "偵測到上次未正常結束的錄影，已修復（1 個檔案，捨棄 1023 B）");
  EXPECT_EQ(toast_text({3, 1572864}, Lang::En), std::string(kRepaired) + "（3 個檔案，捨棄 1.5 MB）");
  EXPECT_EQ(toast_text({}, Lang::En), std::nullopt);
}

TEST_F(RepairTest, CutIsLoggedAndFailuresKeepTheJournal) {
  make_file(at("a.mp4"), 10'000'000);
  make_journal(at("a.mp4"), 9'000'000, 12);
  fs::create_directory(at("dir.mp4"));
  make_journal(at("dir.mp4"), 10, 1);
  EXPECT_EQ(recover_unfinished_recordings(dir.path(), Lang::En), std::string(kRepaired) + "（1 個檔案，捨棄 976.6 KB）");

  const auto lines = log::take_memory_lines();
  const auto cut = std::ranges::find_if(lines, [](const auto& l) { return l.find("已修復檔案") != std::string::npos; });
  ASSERT_NE(cut, lines.end());
  for (std::string_view f : {"dropped_bytes=1000000", "recovered_bytes=9000000", "segments=12"})
    EXPECT_NE(cut->find(f), std::string::npos) << *cut;
  const auto failed = std::ranges::find_if(lines, [](const auto& l) { return l.find("修復失敗") != std::string::npos; });
  ASSERT_NE(failed, lines.end());
  EXPECT_NE(failed->find("qor_mux::fmp4"), std::string::npos);
  EXPECT_NE(failed->find("dir.mp4"), std::string::npos);
}

// A folder of many files with nothing to repair costs the start-up the same few calls as an empty
// one: nothing is looked up file by file.
TEST_F(RepairTest, AFolderOfManyFilesIsLookedAtOnce) {
  const auto calls_for = [&](int files) {
    TempDir folder;
    for (int i = 0; i < files; ++i) make_file(folder / fmt::format("Quorin_{:03}.mp4", i), 10);
    g_costly_calls = 0;
    g_counting = true;
    const RepairTotals totals = repair_folder(folder.path());
    g_counting = false;
    EXPECT_EQ(totals, RepairTotals{});
    return g_costly_calls.load();
  };
  const int none = calls_for(0);
  EXPECT_EQ(calls_for(200), none);
}

TEST_F(RepairTest, MissingFolderIsNoRepair) {
  EXPECT_EQ(repair_folder(at("absent")), RepairTotals{});
  EXPECT_EQ(recover_unfinished_recordings(at("absent"), Lang::ZhHant), std::nullopt);
  EXPECT_TRUE(log::take_memory_lines().empty());
}

TEST_F(RepairTest, TornFragmentOfARealRecordingIsCutOff) {
  const fs::path rec = at("Quorin_20260101_120000.mp4");
  make_unfinished_recording(rec);
  const auto record = mux::journal::read(rec);
  ASSERT_TRUE(record.has_value() && record->has_value());
  const std::uint64_t committed = (*record)->committed_len;
  ASSERT_EQ(fs::file_size(rec), committed);
  const auto complete = mux::testing::fragments_of(mux::testing::read_file(rec));
  ASSERT_GE(complete.size(), 2u);

  append_torn_fragment(rec);
  EXPECT_EQ(repair_folder(dir.path()), (RepairTotals{1, 1508}));
  EXPECT_EQ(fs::file_size(rec), committed);
  EXPECT_FALSE(has_journal(rec));
  EXPECT_EQ(mux::testing::fragments_of(mux::testing::read_file(rec)).size(), complete.size());
  if (mux::testing::have_ffmpeg()) {
    const auto probe = mux::testing::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=nb_read_frames -of csv=p=0 " + mux::testing::quote(rec) + " 2>&1");
    EXPECT_EQ(probe.status, 0) << probe.output;
  }
}

TEST_F(RepairTest, JournalOfARunningRecordingIsLeftAlone) {
  const fs::path rec = at("live.mp4");
  auto writer = mux::fmp4::Fmp4Writer::create(rec, {video_track()}, 200, false);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  for (std::int64_t i = 0; i < 20; ++i) ASSERT_TRUE(writer->push(0, frame(i)).has_value());
  ASSERT_TRUE(writer->sync().has_value());
  // Bytes past the committed length while the writer works on its next fragment.
  {
    std::ofstream out(rec, std::ios::binary | std::ios::app);
    out << std::string(777, '\x11');
  }
  const auto size = fs::file_size(rec);

  EXPECT_EQ(repair_folder(dir.path()), RepairTotals{});
  EXPECT_EQ(fs::file_size(rec), size);
  EXPECT_TRUE(has_journal(rec));
  // Being written is no failure of the repair: nothing is said.
  EXPECT_TRUE(lines_with("修復失敗").empty());
  ASSERT_TRUE(writer->finish().has_value());
}

// A recording that has not made its file yet already holds its journal: the repair neither deletes
// that journal (the recording would go on without crash protection) nor reports it.
TEST_F(RepairTest, JournalOfARecordingNotYetMadeIsLeftAlone) {
  const fs::path rec = at("starting.mp4");
  auto live = mux::journal::Journal::create(rec);
  ASSERT_TRUE(live.has_file());
  EXPECT_EQ(repair_folder(dir.path()), RepairTotals{});
  EXPECT_TRUE(has_journal(rec));
  live.close();
  // Once no recording holds it, the journal of a missing recording goes.
  EXPECT_EQ(repair_folder(dir.path()), RepairTotals{});
  EXPECT_FALSE(has_journal(rec));
}

// The repair locks a journal before it reads it, and checks once locked that the journal is still the
// one its name leads to. Held between its opening of a journal and its lock while a recording finishes
// replacing the file (the old file's journal, with the record of a crash that file once had, goes with
// it), the repair finds that journal gone and leaves the new file as it is: it is never cut by the old
// file's record.
TEST_F(RepairTest, ARepairHeldBeforeItsLockLeavesAFileJustReplacedAsItIs) {
  const fs::path rec = at("rec.mp4");
  make_unfinished_recording(rec, 25);
  append_torn_fragment(rec);
  const auto old_record = mux::journal::read(rec);
  ASSERT_TRUE(old_record && *old_record);

  auto writer = mux::fmp4::Fmp4Writer::create(rec, {video_track()}, 200, false);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_NE(writer->path(), rec);
  for (std::int64_t i = 0; i < 60; ++i) ASSERT_TRUE(writer->push(0, frame(i)).has_value());

  const auto journal = mux::journal::journal_path(rec);
  bool finished = false;
  mux::journal::testing::set_before_lock([&](const fs::path& opened) {
    if (opened != journal || finished) return;
    finished = true;
    ASSERT_TRUE(writer->finish().has_value());
  });
  const RepairTotals totals = repair_folder(dir.path());
  mux::journal::testing::set_before_lock({});

  ASSERT_TRUE(finished);
  EXPECT_EQ(totals, RepairTotals{});
  const auto now = mux::testing::read_file(rec);
  EXPECT_GT(now.size(), (*old_record)->committed_len);
  EXPECT_EQ(now.size(), writer->committed_len());
  EXPECT_EQ(mux::testing::fragments_of(now).size(), writer->fragments());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"rec.mp4"});
}

// The console program of the same build, which the desktop program's repair must understand.
std::optional<fs::path> console_program() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto program = self.parent_path().parent_path() / "qor-cli" / "quorin_cli";
  if (!fs::exists(program)) return std::nullopt;
  return program;
}

// A replace cut short by a second Ctrl+C or a kill is found at the desktop program's next start: the new
// recording, finished at its last whole fragment, is kept under a name of its own beside the old file,
// which is whole, and the start-up says where each of them is.
TEST_F(RepairTest, AReplaceCutShortIsFinishedAndShownAtStartUp) {
  const auto program = console_program();
  if (!program) GTEST_SKIP() << "the console program is not built beside this test";
  const Bytes old_bytes(5000, 7);
  for (const int how : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(how == SIGINT ? "a second Ctrl+C" : "killed");
    TempDir folder;
    const auto keep = folder / "keep.mp4";
    const auto beside = folder / "keep.quorin-new.mp4";
    const auto kept = folder / "keep_2.mp4";
    mux::testing::write_file(keep, old_bytes);
    cli::test_support::Running recording(
        {"record", "--test-pattern", "--fps", "30", "-d", "600", "-o", keep.string()}, 0, std::nullopt, program->string());
    const auto fragments_recorded = [&] {
      const auto r = mux::journal::read(beside);
      return r && *r ? (**r).fragments : 0u;
    };
    ASSERT_TRUE(recording.wait_until([&] { return fragments_recorded() >= 2; })) << recording.out() << recording.err();
    if (how == SIGINT) {
      recording.signal_with(SIGINT);
      ASSERT_TRUE(recording.wait_until([&] { return !recording.signal_pending(SIGINT); }));
    }
    recording.signal_with(how);
    const int status = recording.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::uint32_t whole = fragments_recorded();
    ASSERT_GE(whole, 2u);
    (void)log::take_memory_lines();

    const RepairTotals totals = repair_folder(folder.path());
    ASSERT_EQ(totals.kept_beside.size(), 1u);
    const auto& done = totals.kept_beside.front();
    EXPECT_EQ(done.recording, kept);
    EXPECT_EQ(done.replaced, keep);
    EXPECT_EQ(done.written_at, beside);
    EXPECT_EQ(done.segments, whole);
    EXPECT_EQ(totals.files, 0u);
    EXPECT_EQ(toast_text(totals, Lang::ZhHant),
              "上次取代 keep.mp4 的錄影沒有正常結束，已收尾另存成 keep_2.mp4；keep.mp4 還是原來的檔案");
    EXPECT_EQ(toast_text(totals, Lang::En),
              "A recording that was replacing keep.mp4 did not finish: it was saved as keep_2.mp4, and keep.mp4 is "
              "unchanged");
    const auto said = lines_with("上次取代檔案的錄製沒有完成");
    ASSERT_EQ(said.size(), 1u);
    for (const auto& path : {kept, keep, beside}) EXPECT_NE(said[0].find(path.string()), std::string::npos) << said[0];

    EXPECT_EQ(mux::testing::read_file(keep), old_bytes);
    const auto file = mux::testing::read_file(kept);
    const auto fragments = mux::testing::fragments_of(file);
    EXPECT_EQ(fragments.size(), whole);
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments.back().end, file.size());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep.mp4", "keep_2.mp4"}));
    // Nothing is left for the next start.
    EXPECT_EQ(repair_folder(folder.path()), RepairTotals{});
  }
}

}  // namespace
}  // namespace qor::ui::repair
