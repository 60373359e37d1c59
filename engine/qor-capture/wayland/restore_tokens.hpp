#pragma once
// The screen-cast portal's restore tokens, kept between runs so that the next recording of the same kind
// of source can skip the desktop's dialog. A token is good for one start only: the one each start hands
// back replaces it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::restore_tokens {

class TokenStore {
 public:
  // Tokens kept as files in `folder`, one per kind of source; the folder is made when the first is saved.
  explicit TokenStore(std::filesystem::path folder);

  // $XDG_STATE_HOME/Quorin (an absolute XDG_STATE_HOME only), else $HOME/.local/state/Quorin; nothing
  // when neither variable helps.
  static std::optional<std::filesystem::path> default_folder();

  // The kept token; empty when there is none or it cannot be read.
  std::string load(core::PortalTarget::Kind kind) const;
  // Replaces the kept token as one step (a reader sees the old or the new one, never a part); an empty
  // token removes it. The file is readable by its owner only.
  core::Status save(core::PortalTarget::Kind kind, std::string_view token) const;

  std::filesystem::path file_of(core::PortalTarget::Kind kind) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace qor::capture::restore_tokens
