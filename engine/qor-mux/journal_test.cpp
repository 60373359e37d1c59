#include "qor-mux/journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "qor-core/log.hpp"
#include "qor-mux/fmp4.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::mux {
namespace {

using testing::Bytes;
using testing::hex;

std::vector<std::string> log_lines() { return log::take_memory_lines(); }

bool any_line_has(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(lines, [&](const std::string& l) {
    return std::ranges::all_of(parts, [&](std::string_view p) { return l.find(p) != std::string::npos; });
  });
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_memory(*log::Filter::parse("debug"));
    (void)log_lines();
  }
  testing::TempDir dir;
  const std::filesystem::path rec = dir / "x.mp4";
};

TEST_F(JournalTest, RecordIsLittleEndianAndRewrittenInPlace) {
  EXPECT_EQ(journal::journal_path(rec), dir / "x.mp4.quorin-journal");
  auto j = journal::Journal::create(rec);
  ASSERT_TRUE(j.has_file());
  ASSERT_TRUE(j.write_record(0xFFFF'FFFF'FFFFull, 7).has_value());
  ASSERT_TRUE(j.write_record(0x0102, 3).has_value());
  EXPECT_EQ(testing::read_file(j.path()), hex("5155 4F52 494E 4A31 | 02 01 00 00 00 00 00 00 | 03 00 00 00"));
  auto r = journal::read(rec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (journal::JournalRecord{0x0102, 3}));
  j.remove();
  EXPECT_FALSE(std::filesystem::exists(j.path()));
  j.remove();  // a missing file is fine
  EXPECT_TRUE(journal::remove_unheld(rec));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(JournalTest, ReadingDamagedJournals) {
  const Bytes valid = hex("5155 4F52 494E 4A31 | 00 20 00 00 00 00 00 00 | 05 00 00 00");
  Bytes longer = valid;
  longer.resize(30, 0xEE);
  Bytes wrong_magic = valid;
  wrong_magic[7] = '2';
  struct Case {
    const char* name;
    std::optional<Bytes> content;  // nullopt: no journal
    std::optional<journal::JournalRecord> record;
    const char* warning;
  };
  const Case cases[] = {
      {"missing, silent", std::nullopt, std::nullopt, nullptr},
      {"19 bytes", Bytes(valid.begin(), valid.end() - 1), std::nullopt, "當機復原記錄不完整，忽略"},
      {"empty", Bytes{}, std::nullopt, "當機復原記錄不完整，忽略"},
      {"wrong magic", wrong_magic, std::nullopt, "當機復原記錄的檔頭標記不符，忽略"},
      {"30 bytes, first 20 valid", longer, journal::JournalRecord{0x2000, 5}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jp = journal::journal_path(rec);
    std::filesystem::remove(jp);
    if (c.content) testing::write_file(jp, *c.content);
    auto r = journal::read(rec);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.record);
    const auto lines = log_lines();
    if (c.warning) {
      EXPECT_TRUE(any_line_has(lines, {"WARN", "qor_mux::journal", c.warning, jp.string()}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(std::filesystem::exists(jp), c.content.has_value());  // never deleted by reading
  }
}

// Nobody writes to a FIFO under these names: opening one to read would wait forever.
TEST_F(JournalTest, FifoIsNeitherWaitedOnNorTouched) {
  const auto jp = journal::journal_path(rec);
  ASSERT_EQ(::mkfifo(jp.c_str(), 0644), 0);
  auto r = journal::read(rec);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(any_line_has(log_lines(), {"WARN", "qor_mux::journal", "當機復原記錄不是一般檔案，忽略", jp.string()}));
  auto repaired = fmp4::recover(rec);
  ASSERT_FALSE(repaired.has_value());
  EXPECT_NE(repaired.error().to_string().find("不是一般檔案"), std::string::npos) << repaired.error().to_string();

  std::filesystem::remove(jp);
  ASSERT_EQ(::mkfifo(rec.c_str(), 0644), 0);
  auto j = journal::Journal::create(dir / "other.mp4");
  ASSERT_TRUE(j.write_record(100, 1).has_value());
  j.close();
  std::filesystem::rename(j.path(), jp);
  repaired = fmp4::recover(rec);
  ASSERT_FALSE(repaired.has_value());
  EXPECT_NE(repaired.error().to_string().find("不是一般檔案"), std::string::npos) << repaired.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(jp));
}

TEST_F(JournalTest, RepairRule) {
  struct Case {
    const char* name;
    std::size_t file_len;
    std::uint64_t committed;
    std::uint64_t dropped;
    std::size_t final_len;
    bool warns;
  };
  const Case cases[] = {
      {"cut back", 10000, 8192, 1808, 8192, true},
      {"already whole", 8192, 8192, 0, 8192, false},
      {"shorter than committed is never extended", 4000, 8192, 0, 4000, false},
      {"a record that names no cut", 10000, journal::kNothingToCut.committed_len, 0, 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content(c.file_len);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    testing::write_file(rec, content);
    auto j = journal::Journal::create(rec);
    ASSERT_TRUE(j.write_record(c.committed, 4).has_value());
    j.close();

    auto r = fmp4::recover(rec);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.dropped);
    const Bytes after = testing::read_file(rec);
    EXPECT_EQ(after, Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.final_len)));
    EXPECT_FALSE(std::filesystem::exists(j.path()));
    const auto lines = log_lines();
    if (c.warns) {
      EXPECT_TRUE(any_line_has(lines, {"WARN", "qor_mux::fmp4", "偵測到上次錄製未正常結束，已修復檔案",
                                       "dropped_bytes=1808", "recovered_bytes=8192", "segments=4"}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(JournalTest, RepairKeepsJournalOnErrorsAndWhileLocked) {
  // The recording is missing: a not-found error that the caller can tell apart; the journal stays.
  {
    auto j = journal::Journal::create(rec);
    ASSERT_TRUE(j.write_record(100, 1).has_value());
    j.close();
    auto r = fmp4::recover(rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Io);
    EXPECT_EQ(r.error().code(), ENOENT);
    EXPECT_TRUE(std::filesystem::exists(j.path()));
  }
  // A recording still being written holds the journal's lock: the repair leaves both alone.
  testing::write_file(rec, Bytes(500, 1));
  auto live = journal::Journal::create(rec);
  ASSERT_TRUE(live.write_record(100, 1).has_value());
  auto r = fmp4::recover(rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Io);
  EXPECT_EQ(std::filesystem::file_size(rec), 500u);
  EXPECT_TRUE(std::filesystem::exists(live.path()));
  // A second writer of the same journal cannot take it over either.
  auto second = journal::Journal::create(rec);
  EXPECT_FALSE(second.has_file());
  EXPECT_TRUE(any_line_has(log_lines(), {"WARN", "無法建立當機復原記錄，錄製繼續但當機後需要手動修復"}));
  EXPECT_EQ(journal::read(rec).value(), (journal::JournalRecord{100, 1}));

  live.close();
  r = fmp4::recover(rec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 400u);
  EXPECT_FALSE(std::filesystem::exists(live.path()));
}

// A claim holds the journal's lock without touching what it holds: a second claim is refused while the
// first lasts. Let go, a claim leaves an earlier recording's record for the repair and deletes a journal
// it made itself.
TEST_F(JournalTest, AClaimIsExclusiveAndLeavesAnEarlierRecord) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier record" : "no journal before");
    const auto jp = journal::journal_path(rec);
    std::filesystem::remove(jp);
    if (earlier) testing::write_file(jp, hex("5155 4F52 494E 4A31 | 00 20 00 00 00 00 00 00 | 05 00 00 00"));
    {
      auto first = journal::Journal::claim(rec);
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      ASSERT_TRUE(first->has_file());
      EXPECT_EQ(first->earlier(), earlier ? std::optional(journal::JournalRecord{0x2000, 5}) : std::nullopt);
      auto second = journal::Journal::claim(rec);
      ASSERT_FALSE(second.has_value());
      EXPECT_NE(second.error().to_string().find("另一個錄製正在寫入"), std::string::npos) << second.error().to_string();
      // Nor may anyone else delete it meanwhile.
      EXPECT_TRUE(journal::remove_unheld(rec));
      EXPECT_TRUE(std::filesystem::exists(jp));
    }
    EXPECT_EQ(std::filesystem::exists(jp), earlier);
    if (earlier) {
      EXPECT_EQ(journal::read(rec).value(), (journal::JournalRecord{0x2000, 5}));
      EXPECT_TRUE(journal::remove_unheld(rec));
      EXPECT_FALSE(std::filesystem::exists(jp));
    }
  }
}

// A journal removed by its holder is removed under its lock: a claim waiting for that lock gets a new
// journal of its own, never the name of one already deleted.
TEST_F(JournalTest, RemovingUnderTheLockLeavesTheNameToTheNextClaim) {
  auto first = journal::Journal::create(rec);
  ASSERT_TRUE(first.write_record(10, 1));
  first.remove();
  auto next = journal::Journal::claim(rec);
  ASSERT_TRUE(next.has_value());
  next->begin();
  ASSERT_TRUE(next->write_record(20, 2));
  // The first one's handle is gone; a remove of it again does not touch the next one's journal.
  first.remove();
  EXPECT_EQ(journal::read(rec).value(), (journal::JournalRecord{20, 2}));
}

// The journal's name is never followed to another file: a link there is neither truncated through
// nor replaced, and the recording goes on without a journal.
TEST_F(JournalTest, ALinkUnderTheJournalsNameIsNotFollowed) {
  const auto other = dir / "user-file";
  testing::write_file(other, Bytes(30, 0x55));
  std::filesystem::create_symlink(other, journal::journal_path(rec));
  auto j = journal::Journal::create(rec);
  EXPECT_FALSE(j.has_file());
  EXPECT_EQ(testing::read_file(other), Bytes(30, 0x55));
  EXPECT_TRUE(std::filesystem::is_symlink(journal::journal_path(rec)));
}

// A journal whose place cannot even be looked at is reported with the real reason, not as something
// that is no file.
TEST_F(JournalTest, ADeletionThatCannotLookReportsWhy) {
  const auto plain = dir / "plain";
  testing::write_file(plain, Bytes(1, 1));
  const auto removed = journal::remove_unheld(plain / "x.mp4");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().to_string().find("os error 20"), std::string::npos) << removed.error().to_string();
  const auto lines = log_lines();
  EXPECT_TRUE(any_line_has(lines, {"DEBUG", "刪除當機復原記錄失敗", "os error 20"}));
  EXPECT_FALSE(any_line_has(lines, {"不是一般檔案"}));
}

TEST_F(JournalTest, CreateFailureLeavesNoFile) {
  auto j = journal::Journal::create(dir / "no-such-folder" / "x.mp4");
  EXPECT_FALSE(j.has_file());
  EXPECT_TRUE(j.write_record(1, 1).has_value());  // a journal without a file does nothing
  EXPECT_TRUE(any_line_has(log_lines(), {"WARN", "無法建立當機復原記錄，錄製繼續但當機後需要手動修復", "error="}));
}

}  // namespace
}  // namespace qor::mux
