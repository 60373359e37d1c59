/*
 * Tests the log filter, the captured and console outputs, the UTF-8 helpers and named threads.
 * Filter cases ask a parsed filter directly; output cases install a sink, log through the public
 * functions and read back what arrived. The installed output and filter are process-wide, so each
 * output test installs its own before logging, and the console test ends by installing a memory
 * capture in place of standard output. The concurrent tests join their writers before the last
 * checks, so the final counts see every line.
 */
#include "qor-core/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
  // For `qor_mux::fmp4` both `qor_mux::fmp4=debug` and `qor_mux=error` match, and the longer one
  // lets Debug through; `qor_mux::journal` matches only the shorter one besides the bare `warn`,
  // so Warn is dropped.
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
  // The fallback replaces the whole value: the valid `debug` part is not kept, so Debug stays off.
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
  // The date and time to the second take 19 characters, the point and microseconds 7 more, so the
  // Z is at index 26.
  EXPECT_EQ(lines[0].find('Z'), 26u) << lines[0];  // 2026-12-13T13:54:01.123456Z
}

// Lines written while a test takes the captured ones must land in this take or the next, never in
// neither: a lost line makes a test that looks for it fail at random.
TEST(LogOutput, TakingWhileThreadsWriteLosesNoLine) {
  log::install_memory(*log::Filter::parse("info"));
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 5000;
  std::atomic<int> running{kWriters};
  std::vector<core::NamedThread> writers;
  for (int w = 0; w < kWriters; ++w) {
    auto t = core::NamedThread::spawn("qor-log-writer", [w, &running] {
      for (int i = 0; i < kLinesEach; ++i) log::info("qor_core::log_test", "寫入", {log::field("w", w), log::field("i", i)});
      --running;
    });
    ASSERT_TRUE(t.has_value());
    writers.push_back(std::move(*t));
  }
  std::vector<std::vector<bool>> seen(kWriters, std::vector<bool>(kLinesEach, false));
  int total = 0, twice = 0, garbled = 0;
  std::string example;
  // Ticks off each line by the writer and index it carries, and counts unreadable ones apart; a
  // repeat also raises `total`, hence the separate `twice` check.
  const auto count = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      int w = -1, i = -1;
      const auto at = line.find(" w=");
      if (at == std::string::npos || std::sscanf(line.c_str() + at, " w=%d i=%d", &w, &i) != 2 || w < 0 ||
          w >= kWriters || i < 0 || i >= kLinesEach) {
        ++garbled;
        example = line;
        continue;
      }
      if (seen[w][i]) ++twice, example = line;
      seen[w][i] = true;
      ++total;
    }
  };
  while (running > 0) count(log::take_memory_lines());
  // `running` drops after a writer's last line, yet lines can have landed since the last take in
  // the loop, so one more take follows the joins.
  for (auto& t : writers) t.join();
  count(log::take_memory_lines());
  EXPECT_EQ(garbled, 0) << example;
  EXPECT_EQ(twice, 0) << example;
  EXPECT_EQ(total, kWriters * kLinesEach);
}

// A test installs a fresh capture while threads of an earlier one may still be logging.
TEST(LogOutput, ReplacingTheCaptureWhileThreadsWriteIsSafe) {
  log::install_memory(*log::Filter::parse("info"));
  std::atomic<bool> stop{false};
  std::vector<core::NamedThread> writers;
  for (int w = 0; w < 3; ++w) {
    auto t = core::NamedThread::spawn("qor-log-writer", [&stop] {
      while (!stop) log::info("qor_core::log_test", "寫入");
    });
    ASSERT_TRUE(t.has_value());
    writers.push_back(std::move(*t));
  }
  // Each install swaps in a new logger and sink, while a writer inside `emit` may still hold the
  // old logger through its shared pointer.
  for (int i = 0; i < 2000; ++i) log::install_memory(*log::Filter::parse("info"));
  stop = true;
  for (auto& t : writers) t.join();
  // With the writers joined, a fresh capture can hold only the line logged next, so exactly one is
  // expected.
  log::install_memory(*log::Filter::parse("info"));
  log::info("qor_core::log_test", "最後一行");
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("最後一行"), std::string::npos) << lines[0];
}

// A signal's handler that writes the program's last line closes the console first: the status line drawn
// again, or a log line from a thread that saw the recording end, never comes after it, even when that
// thread had begun writing as the console closed.
TEST(ConsoleOutput, NothingFollowsOnceClosedNotEvenAWriteBegunOnAnotherThread) {
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  // Text already buffered would otherwise land in the temporary file and count as the writers'
  // output.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(::fileno(captured), STDOUT_FILENO);
  log::install_stdout(*log::Filter::parse("info"));
  std::atomic<bool> stop{false};
  std::vector<core::NamedThread> writers;
  for (int w = 0; w < 3; ++w) {
    auto t = core::NamedThread::spawn("qor-console-writer", [&stop, w] {
      for (int i = 0; !stop; ++i) {
        // Carriage return and no newline make this the status line, so the other writers' log
        // lines have one to end and redraw.
        if (w == 0) log::write_console("\r收尾中  " + std::to_string(i) + "   ");
        else log::error("qor_core::log_test", "寫入", {log::field("i", i)});
      }
    });
    ASSERT_TRUE(t.has_value());
    writers.push_back(std::move(*t));
  }
  // Standard output's descriptor is the temporary file here, so its end offset is the number of
  // bytes that reached it.
  const auto size = [&] { return ::lseek(STDOUT_FILENO, 0, SEEK_END); };
  // Until the writers are writing, and after the reopening until they write again, however long a busy
  // machine takes to run them.
  const auto grows_past = [&](off_t from) {
    for (int waited = 0; waited < 1000 && size() <= from; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return size();
  };
  const off_t before = grows_past(0);
  log::close_console();
  const off_t at_close = size();
  // Gives the still running writers time to try; a byte let through would make the file grow.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const off_t after_close = size();
  log::reopen_console();
  const off_t reopened = grows_past(after_close);
  stop = true;
  for (auto& t : writers) t.join();
  // Buffered bytes must go out while the descriptor still leads to the temporary file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(captured);
  log::install_memory(*log::Filter::parse("info"));
  EXPECT_GT(before, 0) << "the writers wrote before the close";
  EXPECT_EQ(after_close, at_close) << "text came after the console was closed";
  EXPECT_GT(reopened, after_close) << "a reopened console writes again";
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
  // Linux thread names hold 15 bytes plus the terminating null, so this 16-byte name loses its
  // last letter.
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
  // The join also orders the thread's write to `seen` before the read below.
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
  // Only now may the thread finish, which shows it ran on after `detach`; the wait below keeps
  // `go` and `done` alive until its last use of them.
  go = true;
  while (!done) std::this_thread::yield();
}

}  // namespace
}  // namespace qor
