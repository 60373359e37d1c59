/*
 * Takes one run from its arguments to its exit status. Parsing gives either a finished text with
 * its stream and code, which is written out and ends the run, or a command, which is handed to its
 * handler. A handler reports failure as a returned value, and that value becomes the report on
 * standard error and status 1.
 */
#include "qor-cli/entry.hpp"

#include <cstdio>

#include "qor-cli/commands.hpp"
#include "qor-core/log.hpp"

namespace qor::cli {

namespace {

// Gathers the call operators of several lambdas in one object, so std::visit picks the lambda
// whose parameter fits the alternative held; an alternative without a lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Outcome dispatch(const Command& command) {
  return std::visit(Overloaded{
                        [](const ListArgs& a) { return list_command(a); },
                        [](const RecordArgs& a) { return record_command(a); },
                        [](const MeterArgs& a) { return meter_command(a); },
                        [](const LevelsArgs& a) { return levels_command(a); },
                        [](const AudioArgs& a) { return audio_command(a); },
                        [](const FrameArgs& a) { return frame_command(a); },
                        [](const ShotArgs& a) { return shot_command(a); },
                    },
                    command);
}

int run(const std::vector<std::string>& argv) {
  log::install_stdout(log::filter_from_env("warn"));
  log::route_ffmpeg_log();

  auto parsed = parse(argv);
  if (auto* exit = std::get_if<Exit>(&parsed)) {
    write_all(exit->stream == Exit::Stream::Stdout ? stdout : stderr, exit->text);
    return exit->code;
  }
  const Outcome outcome = dispatch(std::get<Cli>(parsed).command);
  if (outcome) return 0;
  // Whatever the command printed comes before the report; a report that cannot be written changes nothing.
  std::fflush(stdout);
  write_all(stderr, render_report(outcome.error()));
  return 1;
}

}  // namespace qor::cli
