// Image files on libpng (simplified API), TurboJPEG, stb_image (BMP, GIF) and libtiff.
#include "qor-shot/image_codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include "qor-core/handle.hpp"
#include "qor-core/output_target.hpp"

#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// bmp_is_truncated uses the same limit and leaves larger sizes to the decoder's refusal, so the
// two must change together.
#define STBI_MAX_DIMENSIONS 65535
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace qor::shot::image_codec {
namespace {

using core::EngineError;
using core::Image;
using core::Result;
using core::Status;

// The generic failure code carried by errors that a codec library reports only as text.
constexpr std::int32_t kCodecFailure = static_cast<std::int32_t>(0x80004005u);

EngineError codec_error(std::string message) { return EngineError::platform(kCodecFailure, std::move(message)); }

// Relies on the GNU strerror_r, which returns the text and may leave buf unused; the POSIX variant
// returns an int and would not fit here.
EngineError os_error(int err) {
  char buf[256];
  return EngineError::platform(err, strerror_r(err, buf, sizeof buf));
}

// Size check shared by every decoder; runs before the output is allocated.
Result<Image> blank_image(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return core::fail(EngineError::other("圖檔的尺寸是零"));
  // The sides are checked alone before they are multiplied: two sides of 2^31 would give 2^64
  // bytes, which wraps to 0 and would pass the last test.
  if (width > kMaxImageBytes || height > kMaxImageBytes || width * height * 4 > kMaxImageBytes)
    return core::fail(codec_error(fmt::format("image of {}x{} pixels is too large", width, height)));
  Image img;
  img.width = static_cast<std::uint32_t>(width);
  img.height = static_cast<std::uint32_t>(height);
  img.pixels.resize(width * height * 4);
  return img;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO named as an image cannot hang the caller; only regular files are read.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::fail(os_error(errno));
  struct stat st{};
  // Type and size are asked of the open descriptor, not the path, so they describe the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return core::fail(os_error(errno));
  // Opening a directory for reading succeeds, so it has to be turned away here with its own error.
  if (S_ISDIR(st.st_mode)) return core::fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return core::fail(codec_error("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
    return core::fail(codec_error(fmt::format("image file of {} bytes is too large", st.st_size)));
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(os_error(errno));
    }
    if (n == 0) break;
    // The size from fstat only reserves memory. A file may grow while it is read, so the limit is
    // applied again to what has really arrived.
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes)
      return core::fail(codec_error("image file is too large"));
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

// Comparing the lengths first keeps memcmp inside the data: a file shorter than the magic simply
// does not match.
bool starts_with(const std::vector<std::uint8_t>& data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

// Works in two steps: the header gives the size, which blank_image must accept, and only then are
// the pixels decoded straight into the image.
Result<Image> decode_png(const std::vector<std::uint8_t>& data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return core::fail(codec_error(png.message));
  // 16-bit files without gamma information are sRGB like 8-bit ones, not linear light.
  png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  auto img = blank_image(png.width, png.height);
  // libpng still holds its read state here, as the second step that would release it is never
  // reached, so it is freed by hand.
  if (!img) {
    png_image_free(&png);
    return img;
  }
  // Asking for this format makes libpng convert palette, grey and 16-bit files to 8-bit BGRA with
  // straight alpha, so the kinds of PNG need no branches here.
  png.format = PNG_FORMAT_BGRA;
  // The stride counts components, which equal bytes in an 8-bit format; a positive one puts the
  // top row first.
  if (!png_image_finish_read(&png, nullptr, img->pixels.data(), static_cast<png_int_32>(img->width * 4), nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return core::fail(codec_error(std::move(message)));
  }
  return img;
}

using TjHandle = core::Handle<void, tjDestroy>;

// The header's size goes through blank_image before any pixel is decoded. The scan limit used
// below stops progressive files that pack a huge number of scans into little data.
Result<Image> decode_jpeg(const std::vector<std::uint8_t>& data) {
  TjHandle tj(tjInitDecompress());
  // Without a handle the library's message can only be asked for with a null one.
  if (!tj) return core::fail(codec_error(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &width, &height, &subsamp, &colorspace) != 0)
    return core::fail(codec_error(tjGetErrorStr2(tj.get())));
  // The same width and height are passed to the decompressor, so no scaling takes place. JPEG has
  // no alpha; with TJPF_BGRA the library fills it with 255.
  auto img = blank_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!img) return img;
  // A truncated or damaged stream is refused rather than delivered half grey.
  if (tjDecompress2(tj.get(), data.data(), data.size(), img->pixels.data(), width, width * 4, height, TJPF_BGRA,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
    return core::fail(codec_error(tjGetErrorStr2(tj.get())));
  return img;
}

// Neither this nor le32 checks bounds: the caller must know that the file holds the two or four
// bytes from `at` on.
std::uint32_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8);
}
std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return le16(d, at) | le16(d, at + 2) << 16;
}

// stb_image reads past the end of a short file as zeros and reports success; a file that cannot hold the
// picture it declares is refused here instead.
bool bmp_is_truncated(const std::vector<std::uint8_t>& d) {
  // 30 bytes reach to the end of the 16-bit bits-per-pixel field at offset 28, the last one needed
  // before the second length check.
  if (d.size() < 30) return false;  // too short for a header: the decoder refuses it
  const std::uint64_t offset = le32(d, 10);
  std::uint64_t width = 0, height = 0, bpp = 0, compression = 0;
  // A 12-byte header is the old form with 16-bit sides and no compression field, so compression
  // stays 0. The other headers have 32-bit sides, with the bits per pixel at 28 and the
  // compression at 30.
  if (le32(d, 14) == 12) {
    width = le16(d, 18), height = le16(d, 20), bpp = le16(d, 24);
  } else {
    if (d.size() < 34) return false;
    // A negative height marks rows stored top-down; only its magnitude counts here. Widening to 64
    // bits before abs keeps -2147483648 from overflowing.
    const auto w = static_cast<std::int32_t>(le32(d, 18)), h = static_cast<std::int32_t>(le32(d, 22));
    width = static_cast<std::uint64_t>(std::abs(std::int64_t{w}));
    height = static_cast<std::uint64_t>(std::abs(std::int64_t{h}));
    bpp = le16(d, 28), compression = le32(d, 30);
  }
  constexpr std::uint32_t kRgb = 0, kBitfields = 3, kAlphaBitfields = 6;
  // Other kinds, such as run-length coding, have no fixed row size, so the sum below says nothing
  // about them and the decoder judges them.
  if (compression != kRgb && compression != kBitfields && compression != kAlphaBitfields) return false;
  if (width > 65535 || height > 65535) return false;  // the decoder refuses these sizes itself
  // Rows are padded to four bytes: 3 pixels of 24 bits give (72 + 31) / 32 * 4 = 12 bytes. With
  // both sides at most 65535 the products fit easily in 64 bits.
  const std::uint64_t stride = (width * bpp + 31) / 32 * 4;
  return d.size() < offset + stride * height;
}

// The same for GIF: the first picture's data blocks must all be in the file.
bool gif_is_truncated(const std::vector<std::uint8_t>& d) {
  // The 6-byte signature and the 7-byte screen descriptor come first; the descriptor's flags are
  // at offset 10.
  std::size_t pos = 13;
  if (d.size() < pos) return true;
  // Bit 7 says that a table is present, and the low three bits give its size at three bytes an
  // entry: 0x87 means 3 << 8 = 768 bytes for 256 colours.
  auto colour_table = [](std::uint8_t flags) -> std::size_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
  pos += colour_table(d[10]);
  // Steps over blocks that each begin with their length, up to the zero length that ends the
  // chain. A length may carry pos past the end; the loop condition then stops and the result is
  // false, meaning cut short.
  auto skip_blocks = [&]() {
    while (pos < d.size()) {
      const std::size_t n = d[pos++];
      if (n == 0) return true;
      pos += n;
    }
    return false;
  };
  while (pos < d.size()) {
    const std::uint8_t kind = d[pos];
    // An extension: its marker and label take two bytes, then comes a chain of blocks.
    if (kind == 0x21) {
      pos += 2;
      if (!skip_blocks()) return true;
    } else if (kind == 0x2C) {
      // The picture descriptor is 10 bytes with its marker, the flags in the last one. An optional
      // colour table and one byte for the code size precede the data blocks. The answer is settled
      // here, so later pictures are not looked at.
      if (d.size() < pos + 10) return true;
      pos += 10 + colour_table(d[pos + 9]) + 1;
      return !skip_blocks();
    } else {
      return false;  // a trailer or junk before the first picture: the decoder refuses it
    }
  }
  // The data ended before any picture began.
  return true;
}

// BMP and GIF (first frame).
Result<Image> decode_stb(const std::vector<std::uint8_t>& data) {
  // stb_image takes the length as an int, so a larger one would not survive the cast.
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) return core::fail(codec_error("image file is too large"));
  const auto len = static_cast<int>(data.size());
  // decode_image calls this only after matching "BM" or "GIF", so a first byte exists and tells
  // the two formats apart.
  const bool truncated = data[0] == 'B' ? bmp_is_truncated(data) : gif_is_truncated(data);
  if (truncated) return core::fail(codec_error("image file is truncated"));
  int width = 0, height = 0, comp = 0;
  // Reads only the size, so that blank_image can refuse it before stb_image allocates the pixels.
  if (!stbi_info_from_memory(data.data(), len, &width, &height, &comp))
    return core::fail(codec_error(stbi_failure_reason()));
  if (width < 0 || height < 0) return core::fail(codec_error("invalid image size"));
  auto img = blank_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!img) return img;
  using StbPixels = core::Handle<stbi_uc, stbi_image_free>;
  StbPixels rgba(stbi_load_from_memory(data.data(), len, &width, &height, &comp, 4));
  if (!rgba) return core::fail(codec_error(stbi_failure_reason()));
  // The copy below runs over the size first reported; a smaller picture from the second call would
  // be read past its end.
  if (static_cast<std::uint32_t>(width) != img->width || static_cast<std::uint32_t>(height) != img->height)
    return core::fail(codec_error("image size changed while decoding"));
  const std::size_t n = img->pixels.size();
  // stb_image delivers RGBA, so red and blue change places.
  for (std::size_t i = 0; i < n; i += 4) {
    img->pixels[i + 0] = rgba.get()[i + 2];
    img->pixels[i + 1] = rgba.get()[i + 1];
    img->pixels[i + 2] = rgba.get()[i + 0];
    img->pixels[i + 3] = rgba.get()[i + 3];
  }
  return img;
}

// What the callbacks below share, handed to them as their handle. The data is borrowed and must
// outlive the TIFF handle; pos may lie past the end after a seek; error keeps the first message
// only.
struct TiffSource {
  const std::vector<std::uint8_t>* data;
  std::uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  // Testing pos first keeps the subtraction below from wrapping when a seek went past the end.
  // Near the end the read is short: 16 bytes asked with 10 left copies 10.
  if (size < 0 || s->pos >= s->data->size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->data->size() - s->pos);
  std::memcpy(buf, s->data->data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}
// The source is read-only, so a write is reported as failed.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  else if (whence == SEEK_END) base = s->data->size();
  const std::uint64_t target = base + off;
  // A sum that wraps around 64 bits comes out below base; it is refused and pos stays where it
  // was. A target past the end is accepted, and tiff_read then returns 0.
  if (target < base) return static_cast<toff_t>(-1);
  s->pos = target;
  return target;
}
// There is nothing to release: the bytes belong to the caller of decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->data->size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* s = static_cast<TiffSource*>(user);
  // The first message is kept because later ones are often mere consequences of it. Returning 1
  // marks the error as handled, so libtiff's global handler does not print it as well.
  if (s->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    s->error = module ? fmt::format("{}: {}", module, buf) : std::string(buf);
  }
  return 1;
}
// Drops warnings; the 1 keeps them from the global handler too.
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

using TiffOptions = core::Handle<TIFFOpenOptions, TIFFOpenOptionsFree>;
using TiffHandle = core::Handle<TIFF, TIFFClose>;

Result<Image> decode_tiff(const std::vector<std::uint8_t>& data) {
  // Declared before the TIFF handle so that it is destroyed after it: closing still goes through
  // callbacks that are given src.
  TiffSource src{&data, 0, {}};
  TiffOptions opts(TIFFOpenOptionsAlloc());
  if (!opts) return core::fail(codec_error("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_on_warning, &src);
  // Keeps a damaged tag from making libtiff allocate more in one piece than the largest picture
  // allowed.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(kMaxImageBytes));
  // "m" keeps libtiff from memory-mapping: it reads through the callbacks only.
  TiffHandle tif(TIFFClientOpenExt("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                   tiff_map, tiff_unmap, opts.get()));
  // Prefers the message caught by tiff_on_error and uses the fallback only when libtiff reported
  // none.
  auto fail_here = [&](const char* fallback) {
    return core::fail(codec_error(src.error.empty() ? std::string(fallback) : src.error));
  };
  if (!tif) return fail_here("not a readable TIFF file");
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
    return fail_here("TIFF file without a size");
  auto img = blank_image(width, height);
  if (!img) return img;
  char emsg[1024] = {};
  // Asks whether libtiff can turn this kind of picture into RGBA at all; if not, the reason is
  // written into emsg, which libtiff expects to hold 1024 bytes.
  if (!TIFFRGBAImageOK(tif.get(), emsg)) return core::fail(codec_error(emsg));
  // The raster is filled as native 32-bit words; the vector's storage is suitably aligned for them.
  auto* raster = reinterpret_cast<std::uint32_t*>(img->pixels.data());
  // The final 1 stops at the first damaged part and makes the call fail, so a partly filled
  // picture is not returned as a success.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1))
    return fail_here("TIFF image data could not be read");
  // libtiff hands back premultiplied RGBA words; the engine works on straight BGRA.
  std::uint8_t* p = img->pixels.data();
  const std::size_t n = img->pixels.size();
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v;
    // The whole word is copied out first, because its four bytes are overwritten in place below.
    std::memcpy(&v, p + i, 4);
    std::uint32_t r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
    const std::uint32_t a = TIFFGetA(v);
    if (a != 255) {
      // Divides the alpha back out, with a / 2 added to round: c = 64 at a = 128 gives (16320 +
      // 64) / 128 = 128. Alpha 0 gives 0 instead of a division by zero, and a colour above its
      // alpha is held at 255.
      auto unpremultiply = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      r = unpremultiply(r), g = unpremultiply(g), b = unpremultiply(b);
    }
    p[i + 0] = static_cast<std::uint8_t>(b);
    p[i + 1] = static_cast<std::uint8_t>(g);
    p[i + 2] = static_cast<std::uint8_t>(r);
    p[i + 3] = static_cast<std::uint8_t>(a);
  }
  return img;
}

// The start of this process's hidden names for `target`; each adds a counter and ".tmp".
std::string pending_prefix(const std::filesystem::path& target) {
  // Cut so that the hidden name stays within the file system's name limit.
  return fmt::format(".{}.{}-", target.filename().string().substr(0, 200), ::getpid());
}

// A file written beside its target under a hidden name and renamed over the target only once complete,
// so a failure or crash never leaves a half-written file under the final name. It takes the place of
// the file found at the start only (a link there stays: the file it leads to is replaced), with that
// file's permissions and, where allowed, its owner.
class PendingFile {
 public:
  static Result<PendingFile> create(core::output_target::Resolved target) {
    // Shared by all calls in the process, so two threads writing the same target get different
    // hidden names.
    static std::atomic<unsigned> counter{0};
    const auto folder = target.path.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto name = fmt::format("{}{}.tmp", pending_prefix(target.path), counter.fetch_add(1));
      // Lies in the target's own folder, so the final rename stays within one file system. A
      // target without a folder part gives a name relative to the current directory.
      auto temp = folder.empty() ? std::filesystem::path(name) : folder / name;
      // No wider open than the file it replaces, from before its first byte.
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target.existing ? 0600 : 0666);
      if (fd < 0) {
        // Only a name already taken is worth another try with the next number; any other error
        // would come again.
        if (errno != EEXIST) return core::fail(core::output_target::cannot_create(target.path, errno));
        continue;
      }
      // From here the object owns both descriptor and file, so the failure return below also
      // removes the hidden file through the destructor.
      PendingFile file(std::move(target), std::move(temp), fd);
      if (file.target_.existing) {
        if (auto kept = core::output_target::take_over_access(fd, *file.target_.existing); !kept)
          return core::fail(kept.error());
      }
      return file;
    }
    return core::fail(os_error(EEXIST));
  }
  PendingFile(PendingFile&& o) noexcept
      : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::move(o.fd_)), done_(o.done_) {
    // The source no longer has a file to remove; otherwise its destructor would delete the file
    // that the new object is still writing.
    o.done_ = true;
  }
  PendingFile& operator=(PendingFile&&) = delete;
  // Every way out without a successful commit, early error returns included, ends here and deletes
  // the hidden file.
  ~PendingFile() {
    if (!done_) {
      fd_.reset();
      ::unlink(temp_.c_str());
    }
  }

  Status write(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
      // interrupted one is repeated.
      const ssize_t n = ::write(fd_.get(), p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(os_error(errno));
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // Only lent: commit still needs the descriptor open, so a user that closes what it gets must
  // work on a duplicate.
  int fd() const { return fd_.get(); }

  // Flushes the data to disk and puts the file under its final name.
  Status commit() {
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd_.get()) != 0) return core::fail(os_error(errno));
    // close can still report a failed write. The descriptor is released first so that the
    // destructor does not close the same number a second time.
    if (::close(fd_.release()) != 0) return core::fail(os_error(errno));
    // On failure done_ stays false, so the destructor removes the hidden file.
    if (auto placed = core::output_target::rename_into_place(temp_, target_); !placed) return placed;
    done_ = true;
    return {};
  }

 private:
  PendingFile(core::output_target::Resolved target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  core::output_target::Resolved target_;
  std::filesystem::path temp_;
  core::UniqueFd fd_;
  // True once there is no hidden file left for this object to remove: after a commit or after
  // being moved from.
  bool done_ = false;
};

Status write_png(PendingFile& file, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
  const std::uint64_t stride = std::uint64_t{width} * 4;
  // libpng takes the stride as a signed 32-bit number, so 536870911 pixels is the widest row that
  // passes.
  if (stride > static_cast<std::uint64_t>(INT32_MAX)) return core::fail(codec_error("image too wide for PNG"));
  // fclose closes the descriptor under the stream, while commit still has to sync the original
  // one. The duplicate refers to the same open file, so the data lands in it all the same.
  const int fd = ::dup(file.fd());
  if (fd < 0) return core::fail(os_error(errno));
  std::FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::fail(os_error(err));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_BGRA;
  const bool ok = png_image_write_to_stdio(&png, out, 0, pixels, static_cast<png_int_32>(stride), nullptr) != 0;
  const std::string message = ok ? std::string() : std::string(png.message);
  // Data may still sit in the stream's buffer, so a full disk can show up only at this flush.
  // errno is taken right after it, before fclose can change it.
  const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
  const int err = errno;
  std::fclose(out);
  if (!ok) return core::fail(codec_error(message));
  if (!flushed) return core::fail(os_error(err));
  return {};
}

using TjBuffer = core::Handle<unsigned char, tjFree>;

Status write_jpeg(PendingFile& file, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                  std::uint8_t quality) {
  // JPEG stores each side in 16 bits. The limit also keeps width * 4 at 262140 or less, well
  // within an int.
  if (width > 65535 || height > 65535) return core::fail(codec_error("image too large for JPEG"));
  TjHandle tj(tjInitCompress());
  if (!tj) return core::fail(codec_error(tjGetErrorStr2(nullptr)));
  // A null buffer makes the library allocate one that grows as needed.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  // TJPF_BGRX ignores the fourth byte, so alpha is dropped and not blended. jpeg_quality brings
  // the value into the range 1 to 100 that the library accepts.
  const int rc = tjCompress2(tj.get(), pixels, static_cast<int>(width), static_cast<int>(width * 4),
                             static_cast<int>(height), TJPF_BGRX, &raw, &size, TJSAMP_420, jpeg_quality(quality), 0);
  // Takes ownership before the result is checked, so that a buffer allocated by a failed
  // compression is freed too.
  TjBuffer out(raw);
  if (rc != 0) return core::fail(codec_error(tjGetErrorStr2(tj.get())));
  return file.write(out.get(), size);
}

}  // namespace

// Deletes every matching hidden file of this process, so it must not run while a write to the same
// target is still going on: that write's final rename would find its file gone.
void remove_unfinished(const std::filesystem::path& asked) {
  // The temporary files lie beside the file written: where a link at the path leads.
  const auto resolved = core::output_target::resolve_file(asked);
  const std::filesystem::path path = resolved ? resolved->path : asked;
  const std::string prefix = pending_prefix(path);
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields an empty range, so nothing is removed and
  // nothing is reported.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // The dash that ends the prefix closes the process id, so process 12 does not match the files
    // of process 123.
    if (name.starts_with(prefix) && name.ends_with(".tmp")) std::filesystem::remove(e.path(), ec);
  }
}

int jpeg_quality(std::uint8_t quality) {
  // The range is 1 to 100: 0 becomes 1, 85 stays and 250 becomes 100.
  if (quality == 0) return 1;
  return quality > 100 ? 100 : quality;
}

// Chooses the decoder by the file's first bytes and not by its extension, so a misnamed picture
// still opens. An empty file matches nothing and ends in the last error.
Result<Image> decode_image(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data) return core::fail(data.error());
  if (starts_with(*data, "\x89PNG\r\n\x1a\n")) return decode_png(*data);
  if (starts_with(*data, "\xFF\xD8\xFF")) return decode_jpeg(*data);
  if (starts_with(*data, "BM") || starts_with(*data, "GIF87a") || starts_with(*data, "GIF89a"))
    return decode_stb(*data);
  // The length is given because these marks contain a zero byte: a view made from the bare literal
  // would end before it and compare only "II*" or "MM".
  if (starts_with(*data, std::string_view("II*\0", 4)) || starts_with(*data, std::string_view("MM\0*", 4)))
    return decode_tiff(*data);
  return core::fail(codec_error("unrecognised image format"));
}

Status encode_image(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint8_t> pixels, ShotFormat format, std::uint8_t jpeg_quality) {
  const std::uint64_t needed = std::uint64_t{width} * 4 * height;
  // Tested before the target is touched, so a short buffer leaves an existing file as it was.
  // Bytes beyond the needed ones are accepted and ignored.
  if (pixels.size() < needed)
    return core::fail(EngineError::other(
        fmt::format("像素資料不足：{} 需要 {} 位元組，只有 {}", core::Size{width, height}, needed, pixels.size())));
  auto target = core::output_target::resolve_file(path);
  if (!target) return core::fail(target.error());
  auto file = PendingFile::create(std::move(*target));
  if (!file) return core::fail(file.error());
  // Any format other than Png is written as JPEG. The parameter jpeg_quality hides the function of
  // that name here; write_jpeg applies the function to it.
  const Status written = format == ShotFormat::Png ? write_png(*file, width, height, pixels.data())
                                                   : write_jpeg(*file, width, height, pixels.data(), jpeg_quality);
  // Returning without commit destroys the pending file, which removes the hidden file and leaves
  // the target as it was.
  if (!written) return written;
  return file->commit();
}

}  // namespace qor::shot::image_codec
