#include "qor-core/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qor-core/text.hpp"
#include "qor-core/thread.hpp"

namespace qor {
namespace {

TEST(LogFilter, DirectivesAndPrefixes) {
  struct Case {
    const char* directives;
    log::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info,qor_capture=info,qor_encode=info", log::Level::Info, "Quorin::app", true},
      {"info,qor_capture=info,qor_encode=info", log::Level::Debug, "qor_mux::fmp4", false},
      {"debug", log::Level::Debug, "qor_record", true},
      {"qor_mux=trace", log::Level::Trace, "qor_mux::fmp4", true},
      {"qor_mux=trace", log::Level::Error, "qor_record", false},  // no default added
      {"warn,qor_mux::fmp4=debug,qor_mux=error", log::Level::Debug, "qor_mux::fmp4", true},  // longest wins
      {"warn,qor_mux::fmp4=debug,qor_mux=error", log::Level::Warn, "qor_mux::journal", false},
      {"warn", log::Level::Info, "qor_shot", false},
      {"off", log::Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " " + c.target);
    auto f = log::Filter::parse(c.directives);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilter, OneBadDirectiveVoidsWholeValue) {
  EXPECT_FALSE(log::Filter::parse("debug,qor_mux=loud").has_value());
  EXPECT_FALSE(log::Filter::parse("qor mux=info").has_value());
  const auto f = log::Filter::parse_or("debug,qor_mux=loud", "warn");
  EXPECT_FALSE(f.enabled(log::Level::Debug, "qor_record"));
  EXPECT_TRUE(f.enabled(log::Level::Warn, "qor_record"));
}

TEST(LogOutput, OneLinePerEventWithFields) {
  log::install_memory(*log::Filter::parse("info"));
  log::info("qor_mux::fmp4", "分段寫入", {log::field("segment_ms", 2000), log::field("path", "a b")});
  log::debug("qor_mux::fmp4", "hidden");
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO qor_mux::fmp4: 分段寫入 segment_ms=2000 path=a b"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].back(), 'b');
  EXPECT_EQ(lines[0].find('Z'), 26u) << lines[0];  // 2026-12-13T13:54:01.123456Z
}

TEST(Text, Utf8Checks) {
  EXPECT_TRUE(core::is_utf8("擷取 abc"));
  EXPECT_FALSE(core::is_utf8("\xff"));
  EXPECT_FALSE(core::is_utf8("\xe6\x93"));          // cut sequence
  EXPECT_FALSE(core::is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(core::is_utf8("\xc0\xaf"));          // overlong
  EXPECT_EQ(core::to_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(NamedThread, RunsWithTruncatedOsName) {
  EXPECT_EQ(core::os_thread_name("qor-audio-system"), "qor-audio-syste");
  EXPECT_EQ(core::os_thread_name("qor-video"), "qor-video");
  // Never cut a multi-byte character in half.
  EXPECT_EQ(core::os_thread_name("qor-錄影錄影錄影"), "qor-錄影錄");  // 13 bytes: the next character would need 16
  std::string seen;
  auto t = core::NamedThread::spawn("qor-a-very-long-thread-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(seen, "qor-a-very-long");
}

TEST(NamedThread, DetachedThreadRunsOnByItself) {
  std::atomic<bool> go{false}, done{false};
  auto t = core::NamedThread::spawn("qor-detached", [&] {
    while (!go) std::this_thread::yield();
    done = true;
  });
  ASSERT_TRUE(t.has_value());
  t->detach();
  EXPECT_FALSE(t->joinable());
  go = true;
  while (!done) std::this_thread::yield();
}

}  // namespace
}  // namespace qor
