/*
 * Runs the whole program with given arguments and checks what a shell would see: exit code,
 * standard output and standard error, each captured apart.
 */
#include "qor-cli/entry.hpp"

#include <gtest/gtest.h>

#include "qor-cli/help_texts_test.hpp"
#include "qor-cli/program_run_test.hpp"

namespace qor::cli {
namespace {

using test_support::run_program;

TEST(ProgramRun, StreamsAndExitCodes) {
  const auto version = run_program({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quorin-cli 0.3.1\n");
  EXPECT_EQ(version.err, "");

  const auto help = run_program({"record", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, test_texts::kRecordHelp);
  EXPECT_EQ(help.err, "");

  // Help that was asked for goes to standard output with 0, but a run without arguments is a usage
  // error, so the root help goes to standard error with 2.
  const auto bare = run_program({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, test_texts::kRootHelp);

  // Codec values are matched by case: "HEVC" is refused although "hevc" is listed.
  const auto usage = run_program({"record", "--codec", "HEVC"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("[possible values: h264, hevc]"), std::string::npos) << usage.err;
}

TEST(ProgramRun, FailedCommandReportsOnStandardError) {
  // Recording with both tracks switched off can never succeed.
  const auto failed = run_program({"audio", "--no-system", "--no-mic"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("\n")) << failed.err;
  EXPECT_EQ(failed.out.find("Error: "), std::string::npos) << failed.out;
}

}  // namespace
}  // namespace qor::cli
