#pragma once
// Where a recording's file stands, for a program that ends at once (a second Ctrl+C) to say where it
// is. Read and taken from a signal handler: lock-free, and nothing in it allocates.

#include <atomic>
#include <optional>

namespace qor::record {

class FileStage {
 public:
  enum class Stage : int {
    NoFile,     // nothing is on disk yet
    Writing,    // the file is written (beside the file it replaces, or in place), its journal with it
    Settling,   // the steps that change which files are where: a rename over the old file, a journal
                // or an empty file removed, a file cut back after a failure
    Settled,    // the end is done: the program says where the recording is
    Abandoned,  // the program ends at once: nothing more changes which files are where
  };

  // For a program that ends at once: leaves the recording where it stands, and returns that stage
  // (NoFile or Writing); nothing when the end is being settled or is settled (the program then says
  // that end itself, as soon as it is done) or was abandoned already.
  std::optional<Stage> abandon() noexcept;

  // The writer's side. Before the file is made: false once abandoned (nothing is made then).
  bool begin_writing() noexcept;
  // The file could not be made: nothing is on disk.
  void no_file() noexcept;
  // Before the end changes which files are where: false once abandoned (nothing is changed then). A
  // program that ends meanwhile waits for the end to be settled.
  bool begin_settling() noexcept;
  void settled() noexcept;

  Stage stage() const noexcept { return static_cast<Stage>(stage_.load()); }

 private:
  bool move(Stage from, Stage to) noexcept;
  std::atomic<int> stage_{static_cast<int>(Stage::NoFile)};
  static_assert(std::atomic<int>::is_always_lock_free);
};

}  // namespace qor::record
