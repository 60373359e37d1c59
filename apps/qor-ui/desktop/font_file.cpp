/*
 * Asks fontconfig which file holds a face and maps font files into memory read-only. The two
 * halves are independent: a caller passes the path from a lookup to the mapping. Lookups run one
 * at a time under a single mutex and share one configuration, while each mapping has one owner
 * that unmaps it.
 */
#include "qor-ui/desktop/font_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fontconfig/fontconfig.h>

namespace qor::ui::font_file {

std::optional<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  void* data = MAP_FAILED;
  // An empty file stops here because mmap refuses a length of zero; `data` then stays MAP_FAILED,
  // so all failures leave through one check after the close.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) return std::nullopt;
  return MappedFile(data, static_cast<std::size_t>(st.st_size));
}

// The source is left null with size 0, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check a self-move would unmap the bytes and end up empty.
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

namespace {

struct ConfigDeleter {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

std::mutex g_mu;  // fontconfig's objects are not for concurrent use

// Loading the configuration reads every font cache of the system: done once, not once per query. With
// `g_mu` held.
FcConfig* loaded_config() {
  // A failed load is kept as null too, so later queries return none without trying again.
  static std::unique_ptr<FcConfig, ConfigDeleter> loaded(FcInitLoadConfigAndFonts());
  return loaded.get();
}

}  // namespace

std::optional<FoundFace> find(const char* pattern_text, std::string_view file_part) {
  std::lock_guard lock(g_mu);
  FcConfig* cfg = loaded_config();
  if (!cfg) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (!pattern) return std::nullopt;
  std::optional<FoundFace> found;
  // Both substitutions must precede FcFontMatch, which expects a completed pattern.
  FcConfigSubstitute(cfg, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(cfg, pattern, &result)) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      // `file` points into `match`, so the path is copied before that pattern is destroyed.
      FoundFace face{reinterpret_cast<const char*>(file), 0};
      if (FcPatternGetInteger(match, FC_INDEX, 0, &face.index) != FcResultMatch) face.index = 0;
      const std::string name = std::filesystem::path(face.path).filename().string();
      // Only the last path component is searched: "NotoSansCJK" accepts "NotoSansCJK-Regular.ttc",
      // whereas "DejaVuSans.ttf" rejects "DejaVuSansMono.ttf".
      if (name.find(file_part) != std::string::npos) found = std::move(face);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace qor::ui::font_file
