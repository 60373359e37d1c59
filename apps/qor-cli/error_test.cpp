/*
 * Pins the exact text of error reports and the number of causes each kind of engine error brings.
 * Errors are built with the public factories and compared as whole strings, so a changed space or
 * line break fails.
 */
#include "qor-cli/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qor::cli {
namespace {

using core::EngineError;

TEST(ErrorReport, Layouts) {
  struct Case {
    const char* name;
    CliError error;
    std::string report;
  };
  // The rows cover no cause, a single cause and numbered causes, the last two also with several
  // lines. The platform code is shown as unsigned 32-bit hex: -2147467259 plus 2^32 is 2147500037,
  // which is 0x80004005. The ENOENT row expects the system's English wording of that error.
  const Case cases[] = {
      {"no cause", CliError::msg("找不到標題含「記事本」的視窗"), "Error: 找不到標題含「記事本」的視窗\n"},
      {"one cause", CliError::context("開始錄製失敗", EngineError::bad_config("fps 必須大於 0")),
       "Error: 開始錄製失敗\n\nCaused by:\n    設定無效: fps 必須大於 0\n"},
      {"io error adds the os text",
       CliError::context("截圖失敗", EngineError::io_errno(ENOENT)),
       "Error: 截圖失敗\n\nCaused by:\n"
       "    0: I/O 失敗: No such file or directory (os error 2)\n"
       "    1: No such file or directory (os error 2)\n"},
      {"platform error adds the library text",
       CliError::context("開啟裝置失敗", EngineError::platform(-2147467259, "Connection refused")),
       "Error: 開啟裝置失敗\n\nCaused by:\n"
       "    0: 系統 API 失敗: Connection refused (0x80004005)\n"
       "    1: Connection refused (0x80004005)\n"},
      {"multi-line single cause", CliError::context("解碼失敗", EngineError::other("第一行\n第二行")),
       "Error: 解碼失敗\n\nCaused by:\n    第一行\n    第二行\n"},
      {"multi-line numbered causes", CliError::context("存檔失敗", EngineError::io("disk\nfull")),
       "Error: 存檔失敗\n\nCaused by:\n"
       "    0: I/O 失敗: disk\n"
       "       full\n"
       "    1: disk\n"
       "       full\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_report(c.error), c.report) << c.name;
}

TEST(ErrorReport, OnlyPlatformAndIoErrorsCarryASecondCause) {
  const EngineError one_cause[] = {EngineError::source_not_found("x"), EngineError::closed(),
                                   EngineError::no_hardware_encoder("HEVC"), EngineError::bad_config("x"),
                                   EngineError::other("x")};
  for (const auto& e : one_cause) {
    EXPECT_EQ(CliError::context("m", e).causes(), std::vector<std::string>{e.to_string()});
  }
  // The full text here is just the prefix and the code, so cutting the prefix leaves the bare code
  // as the second cause.
  EXPECT_EQ(CliError::context("m", EngineError::platform(0, "")).causes(),
            (std::vector<std::string>{"系統 API 失敗: 0x00000000", "0x00000000"}));
}

}  // namespace
}  // namespace qor::cli
