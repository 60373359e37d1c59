// A recording stopped right after it was asked for: two presses of the record hotkey a moment apart. The
// program either finishes a short file or says that the recording was stopped before it began; it never
// shows a failure, and never blames the source, in either language.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"

namespace {

using namespace qor::ui::program_test;
using qor::ui::i18n::Lang;
using qor::ui::i18n::Text;
using qor::ui::i18n::tr;

class QuickStop : public ProgramTest {};

// The toasts the program logged, one text a line.
std::vector<std::string> toasts_in(const std::string& log) {
  std::vector<std::string> out;
  for (std::size_t at = log.find("提示"); at != std::string::npos; at = log.find("提示", at + 1)) {
    const auto end = log.find('\n', at);
    out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

TEST_F(QuickStop, TwoPressesAMomentApartGiveAShortFileOrSayItWasStoppedBeforeItBegan) {
  qor::audio::testenv::PrivateServer pulse;
  ASSERT_TRUE(pulse.ready());
  env_["PULSE_SERVER"] = pulse.server();
  env_["QUORIN_LOG"] = "info,Quorin::app=debug,Quorin::window=debug";
  struct Case {
    Lang lang;
    const char* gap;
  };
  const Case cases[] = {{Lang::En, "0.2"}, {Lang::En, "0.4"}, {Lang::ZhHant, "0.2"}, {Lang::ZhHant, "0.4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang == Lang::En ? "en " : "zh ") + c.gap);
    auto s = screen_recording(dir_ / (std::string("videos-") + (c.lang == Lang::En ? "en-" : "zh-") + c.gap),
                              qor::ui::settings::Hotkey{true, true, false, false, 'R'});
    s.lang = c.lang;
    const Window w = start_with(s);
    ASSERT_NE(w, 0u) << read_all(child_.err);
    ASSERT_TRUE(wait_until_grabbed(XK_R, ControlMask | Mod1Mask));
    ASSERT_TRUE(wait_logged("第一次列出擷取來源")) << read_all(log_file());
    ASSERT_TRUE(wait_logged("主視窗第一個畫面")) << read_all(log_file());

    const auto presses = spawn({"xdotool", "key", "ctrl+alt+r", "sleep", c.gap, "key", "ctrl+alt+r"}, {}, dir_);
    ASSERT_EQ(wait_exit(presses, 10s), 0);
    const auto answered = wait_log_line("引擎已回覆錄製的啟動");
    ASSERT_TRUE(answered) << read_all(log_file());
    // The outcome's toast follows the line of the start's answer when it was called off, and the line of
    // the finish when it had begun.
    const bool began = last_line(*answered).find("started=true") != std::string::npos;
    const auto told = wait_log_line("提示", began ? "引擎已收尾錄製" : "引擎已回覆錄製的啟動");
    ASSERT_TRUE(told) << read_all(log_file());
    const auto last = last_line(*told);
    request_close(w);
    ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);
    // Read whole once the program has ended: a failure's toast would come right after the outcome's.
    const auto log = read_all(log_file());
    const bool saved = last.find(tr(c.lang, Text::Saved)) != std::string::npos;
    const bool stopped = last.find(tr(c.lang, Text::StoppedBeforeStart)) != std::string::npos;
    EXPECT_TRUE(saved || stopped) << last;
    for (const auto& t : toasts_in(log)) {
      EXPECT_EQ(t.find(tr(c.lang, Text::RecordingFailed)), std::string::npos) << t;
      EXPECT_EQ(t.find(tr(c.lang, Text::NoCaptureSource)), std::string::npos) << t;
    }
    std::printf("%s gap %s s: %s\n", c.lang == Lang::En ? "en" : "zh", c.gap, last.c_str());
    const auto asked = log.find("錄製收尾中");
    if (asked != std::string::npos) std::printf("  %s\n", log.substr(asked > 60 ? asked - 60 : 0, 800).c_str());
    std::filesystem::remove(log_file());
  }
}

}  // namespace
