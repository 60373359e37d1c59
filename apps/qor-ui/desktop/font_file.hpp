#pragma once
// Font files as the desktop program reads them: found through fontconfig, and mapped into memory once, so
// that every size baked from one file shares its bytes (a CJK collection is tens of megabytes, and
// reading it again for each size was most of the program's start).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor::ui::font_file {

// A font file's bytes, mapped read-only; only the pages a rasteriser touches are ever read.
class MappedFile {
 public:
  // None when the file is missing, empty or cannot be mapped.
  static std::optional<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The bytes; the font rasteriser only reads them, although its interface asks for a plain pointer.
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where fontconfig has a face.
struct FoundFace {
  std::string path;
  int index = 0;  // the face within a collection file
};

// The face fontconfig matches to `pattern` (for example "DejaVu Sans:style=Book"), only when its file name
// holds `file_part`: fontconfig answers every query with some font, and a substitute is no match. The
// font configuration is loaded once per process; any thread may ask.
std::optional<FoundFace> find(const char* pattern, std::string_view file_part);

}  // namespace qor::ui::font_file
