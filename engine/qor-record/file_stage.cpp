/*
 * Moves one atomic stage by compare-and-swap, so a step succeeds only from the stage it expects.
 * Abandoned is final: once abandon wins, begin_writing and begin_settling fail and settled changes
 * nothing.
 */
#include "qor-record/file_stage.hpp"

namespace qor::record {

bool FileStage::move(Stage from, Stage to) noexcept {
  int expected = static_cast<int>(from);
  return stage_.compare_exchange_strong(expected, static_cast<int>(to));
}

std::optional<FileStage::Stage> FileStage::abandon() noexcept {
  for (const Stage at : {Stage::NoFile, Stage::Writing}) {
    if (move(at, Stage::Abandoned)) return at;
  }
  // Settling, settled, or already taken by a signal that came before and ends the program.
  return std::nullopt;
}

bool FileStage::begin_writing() noexcept { return move(Stage::NoFile, Stage::Writing); }

void FileStage::no_file() noexcept { (void)move(Stage::Writing, Stage::NoFile); }

bool FileStage::begin_settling() noexcept {
  return move(Stage::Writing, Stage::Settling) || move(Stage::NoFile, Stage::Settling);
}

void FileStage::settled() noexcept {
  int at = stage_.load();
  // A failed exchange reloads `at`, so an abandon that comes in between is seen and kept.
  while (at != static_cast<int>(Stage::Abandoned) && !stage_.compare_exchange_weak(at, static_cast<int>(Stage::Settled))) {
  }
}

}  // namespace qor::record
