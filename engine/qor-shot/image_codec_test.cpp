/*
 * Checks the image codec by building small picture files byte by byte or through the format
 * libraries, feeding them to decode_image, and comparing the pixels or the reported error.
 * Encoding is checked the other way round: encode_image writes a file, which is then decoded
 * again, compared as raw bytes or walked marker by marker. Tests that write files do so in a
 * TempFolder of their own and often list it afterwards, so a leftover temporary file shows up as
 * an extra name. The damaged inputs start from the same fixture writers as the valid ones, with
 * header fields patched, bytes overwritten or the end cut off.
 */
#include "qor-shot/image_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

namespace qor::shot::image_codec {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Owns one fresh directory for the length of a test. As a local it is destroyed even when an
// ASSERT returns early, so the files go with it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "qor-image-codec-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing, which inside a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the direct entries, hidden ones included, in no defined order; comparisons with
  // several entries therefore have to ignore the order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

// Does for a subfolder what TempFolder::names does for the root, which does not descend.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Opening for output truncates, so a shorter fixture written over a longer one leaves no old tail.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Low byte first; the casts discard anything above 16 bits.
void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so 0x01020304 is appended as 04 03 02 01.
void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

// --- fixture writers -------------------------------------------------------------------------------------

struct PngFixture {
  std::uint32_t width, height;
  int bit_depth, color_type;
  // One entry per picture row, already packed as PNG stores it; 16-bit samples take two bytes,
  // high byte first.
  std::vector<Bytes> rows;
  std::vector<png_color> palette;
  // Alpha by palette index. It may be shorter than the palette, and the colours beyond its end are
  // then opaque.
  Bytes trns;
};

// Lets libpng write into memory. The order is fixed: header, palette and transparency are set
// before png_write_info emits them, and the rows follow.
Bytes make_png(const PngFixture& f) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        // The lambda captures nothing so that it can convert to a C callback; the output vector
        // arrives through libpng's io pointer instead.
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!f.palette.empty())
    png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
  // The transparent colour argument is null because the alpha list applies to palette entries.
  if (!f.trns.empty()) png_set_tRNS(png, info, f.trns.data(), static_cast<int>(f.trns.size()), nullptr);
  png_write_info(png, info);
  for (const auto& row : f.rows) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A picture of one colour, at quality 100 with no chroma subsampling, so that the decoded bytes
// stay within a small tolerance of r, g and b.
Bytes make_jpeg_rgb(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  tjhandle tj = tjInitCompress();
  // A null buffer makes TurboJPEG allocate the output itself, which is why it is copied and then
  // released with tjFree.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), width, width * 3, height, TJPF_RGB, &buf, &size, TJSAMP_444, 100, 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Rows are given top-down as B,G,R triplets and stored bottom-up with 4-byte row padding.
Bytes make_bmp24(std::uint32_t width, const std::vector<Bytes>& rows) {
  // Rounds the row up to a multiple of 4: width 2 gives 6 bytes and a stride of 8, width 8 gives
  // 24 and stays 24.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  const auto height = static_cast<std::uint32_t>(rows.size());
  Bytes b = {'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
  // pixels written below.
  put_le32(b, 54 + stride * height);
  put_le32(b, 0);
  put_le32(b, 54);
  put_le32(b, 40);
  put_le32(b, width);
  // A positive height declares the rows bottom-up, which is why they are appended in reverse.
  put_le32(b, height);
  put_le16(b, 1);
  put_le16(b, 24);
  // Six zero fields complete the 40-byte header; the first of them, compression, means
  // uncompressed.
  for (int i = 0; i < 6; ++i) put_le32(b, 0);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    Bytes row = *it;
    row.resize(stride, 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// 8-bit paletted, palette entries as B,G,R; indices top-down.
Bytes make_bmp8(std::uint32_t width, const std::vector<Bytes>& palette, const std::vector<Bytes>& rows) {
  // One byte per pixel, padded to 4: width 3 gives a stride of 4.
  const std::uint32_t stride = (width + 3) / 4 * 4;
  const auto height = static_cast<std::uint32_t>(rows.size());
  const auto colours = static_cast<std::uint32_t>(palette.size());
  // Each palette entry takes 4 bytes, so two colours put the pixels at 54 + 8 = 62.
  const std::uint32_t offset = 54 + 4 * colours;
  Bytes b = {'B', 'M'};
  put_le32(b, offset + stride * height);
  put_le32(b, 0);
  put_le32(b, offset);
  put_le32(b, 40);
  put_le32(b, width);
  put_le32(b, height);
  put_le16(b, 1);
  put_le16(b, 8);
  put_le32(b, 0);
  put_le32(b, stride * height);
  put_le32(b, 0);
  put_le32(b, 0);
  // This count lies at byte 46 of the file, where a later test overwrites it.
  put_le32(b, colours);
  put_le32(b, 0);
  // The fourth byte is reserved in this header and stays zero; the decoded pixels are still
  // expected to be opaque.
  for (const auto& c : palette) b.insert(b.end(), {c[0], c[1], c[2], 0});
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    Bytes row = *it;
    row.resize(stride, 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// A GIF with a 4-colour global palette (R,G,B) and one frame per entry of `frames` (indices, row-major).
// The LZW stream sends every index as a literal and clears before the code width would grow.
Bytes make_gif(std::uint16_t width, std::uint16_t height, const std::vector<Bytes>& palette,
               const std::vector<Bytes>& frames) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(b, width);
  put_le16(b, height);
  b.insert(b.end(), {0xF1, 0, 0});  // global table of 4 entries
  // The flags above promise exactly four entries, so any other palette size would shift everything
  // that follows.
  for (const auto& c : palette) b.insert(b.end(), c.begin(), c.end());
  for (const auto& frame : frames) {
    b.push_back(0x2C);
    put_le16(b, 0);
    put_le16(b, 0);
    put_le16(b, width);
    put_le16(b, height);
    // No local colour table and no interlacing, so the frame uses the global palette and its rows
    // run in order.
    b.push_back(0);
    // With size 2 the indices are codes 0 to 3, clear is 4, end is 5, and codes start 3 bits wide.
    b.push_back(2);  // minimum code size
    Bytes packed;
    std::uint32_t acc = 0;
    int bits = 0;
    // Packs 3-bit codes from the low bit upwards and moves out each full byte. The frame {0, 1, 2,
    // 3} becomes codes 4 0 1 4 2 3 5 and the bytes 44 A8 15 in hex.
    auto emit = [&](std::uint32_t code) {
      acc |= code << bits;
      bits += 3;
      while (bits >= 8) {
        packed.push_back(static_cast<std::uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    };
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // After a clear the next free table entry is 6. The second index fills it; a third would
      // fill 7 and make the decoder read 4-bit codes from there on, so a clear comes before every
      // pair.
      if (i % 2 == 0) emit(4);  // clear
      emit(frame[i]);
    }
    emit(5);  // end of information
    // Flushes the last partial byte, its upper bits zero.
    if (bits > 0) packed.push_back(static_cast<std::uint8_t>(acc));
    // The data goes out as one sub-block whose length must fit in a byte, so frames have to stay
    // small. Eight indices need 13 codes, or 39 bits, which is 5 bytes.
    b.push_back(static_cast<std::uint8_t>(packed.size()));
    b.insert(b.end(), packed.begin(), packed.end());
    // A zero-length sub-block ends the frame's data.
    b.push_back(0);
  }
  b.push_back(0x3B);
  return b;
}

// RGBA with unassociated alpha, one strip.
Bytes make_tiff_rgba(const fs::path& scratch, std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  // Here libtiff writes to a named file, so the picture takes a detour through `scratch`, which is
  // removed again to keep the folder listing clear.
  TIFF* tif = TIFFOpen(scratch.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  // Marks the fourth sample as straight alpha; without it a reader could not tell how to treat
  // that sample.
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  for (std::uint32_t y = 0; y < height; ++y)
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(rgba.data() + y * width * 4), y, 0);
  // Closing writes out the directory, so the file may be read back only after this.
  TIFFClose(tif);
  Bytes out = read_bytes(scratch);
  fs::remove(scratch);
  return out;
}

// --- decoding --------------------------------------------------------------------------------------------

struct DecodeCase {
  std::string name;
  // Receives the folder because the TIFF writer needs a place for its scratch file; the other
  // makers ignore it.
  std::function<Bytes(const TempFolder&)> make;
  std::uint32_t width, height;
  // Empty stands for the solid JPEG colour, which the test loop fills in.
  Bytes bgra;
  // Largest difference accepted in each byte; zero demands an exact match.
  int tolerance;
};

// Runs each fixture through decode_image and compares byte by byte. Colours are given to the
// writers as R,G,B, except for BMP, and expected as B,G,R,A.
TEST(DecodeImage, FixturesOfEveryFormatBecomeStraightTopDownBgra) {
  TempFolder dir;
  const std::vector<DecodeCase> cases = {
      {"1x1 png",
       [](auto&) { return make_png({1, 1, 8, PNG_COLOR_TYPE_RGBA, {{10, 20, 30, 40}}, {}, {}}); },
       1, 1, {30, 20, 10, 40}, 0},
      {"paletted png with transparency",
       [](auto&) {
         // Two alpha values for three colours: index 0 gets 128, index 1 gets 0 yet keeps its
         // blue, and index 2 falls back to 255.
         return make_png({3, 1, 8, PNG_COLOR_TYPE_PALETTE, {{0, 1, 2}}, {{255, 0, 0}, {0, 0, 255}, {1, 2, 3}}, {128, 0}});
       },
       3, 1, {0, 0, 255, 128, 255, 0, 0, 0, 3, 2, 1, 255}, 0},
      {"gray png",
       [](auto&) { return make_png({2, 2, 8, PNG_COLOR_TYPE_GRAY, {{0x40, 0xC0}, {0, 255}}, {}, {}}); },
       2, 2, {0x40, 0x40, 0x40, 255, 0xC0, 0xC0, 0xC0, 255, 0, 0, 0, 255, 255, 255, 255, 255}, 0},
      {"16-bit png",
       [](auto&) { return make_png({1, 1, 16, PNG_COLOR_TYPE_RGB, {{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}}, {}, {}}); },
       1, 1, {0xFF, 0xAB, 0x12, 255}, 1},
      {"rgb jpeg", [](auto&) { return make_jpeg_rgb(8, 8, 200, 100, 50); }, 8, 8, {}, 3},
      {"24-bit bottom-up bmp",
       [](auto&) { return make_bmp24(2, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}); },
       2, 2, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}, 0},
      {"8-bit bmp",
       [](auto&) { return make_bmp8(3, {{10, 20, 30}, {40, 50, 60}}, {{0, 1, 1}, {1, 0, 0}}); },
       3, 2, {10, 20, 30, 255, 40, 50, 60, 255, 40, 50, 60, 255, 40, 50, 60, 255, 10, 20, 30, 255, 10, 20, 30, 255},
       0},
      {"gif first frame",
       [](auto&) {
         // The second frame is all index 3, so decoding it by mistake would give 9, 9, 9
         // everywhere.
         return make_gif(2, 2, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}}, {{0, 1, 2, 3}, {3, 3, 3, 3}});
       },
       2, 2, {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 9, 9, 9, 255}, 0},
      {"tiff with unassociated alpha",
       [](const TempFolder& d) {
         return make_tiff_rgba(d / "scratch.tif", 2, 1, {10, 20, 30, 255, 200, 100, 50, 128});
       },
       2, 1, {30, 20, 10, 255, 50, 100, 200, 128}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has no extension, so the format can only come from the contents.
    const auto path = dir / "fixture";
    write_bytes(path, c.make(dir));
    auto img = decode_image(path);
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    // Stops here on a wrong size, because the loop below indexes the pixels by the expected
    // length.
    ASSERT_EQ(img->pixels.size(), std::size_t{c.width} * c.height * 4);
    Bytes expected = c.bgra;
    if (expected.empty())  // a solid picture: every pixel as the first
      for (std::uint32_t i = 0; i < c.width * c.height; ++i) expected.insert(expected.end(), {50, 100, 200, 255});
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(img->pixels[i], expected[i], c.tolerance) << "byte " << i;
  }
}

TEST(DecodeImage, MissingFileIsASystemErrorNamingTheCause) {
  auto img = decode_image("/nonexistent/quorin/watermark.png");
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().kind(), core::ErrorKind::Platform);
  EXPECT_EQ(img.error().code(), ENOENT);
}

TEST(DecodeImage, FoldersPipesAndDevicesAreRefusedWithoutBlocking) {
  TempFolder dir;
  // Nothing has the pipe open for writing, so an ordinary blocking open for reading would hang the
  // test. The device in the list would never reach an end of file.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const fs::path& p : {dir.path(), dir / "pipe", fs::path("/dev/zero")}) {
    auto img = decode_image(p);
    ASSERT_FALSE(img.has_value()) << p;
    EXPECT_EQ(img.error().kind(), core::ErrorKind::Platform) << p;
  }
}

// --- encoding --------------------------------------------------------------------------------------------

TEST(EncodeImage, PngRoundTripKeepsStraightAlphaBytesExactly) {
  TempFolder dir;
  // Colour under zero and partial alpha must survive: the file holds straight, not premultiplied, pixels.
  const Bytes pixels = {10, 20, 30, 0, 200, 150, 100, 1, 255, 128, 7, 128, 1, 2, 3, 254, 90, 80, 70, 255, 0, 0, 0, 0};
  // The quality of 0 plays no part for PNG.
  ASSERT_TRUE(encode_image(dir / "a.png", 3, 2, pixels, ShotFormat::Png, 0));
  auto img = decode_image(dir / "a.png");
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->pixels, pixels);
}

TEST(EncodeImage, ExtraBytesAreIgnoredAndAnExplicitPathIsReplaced) {
  TempFolder dir;
  write_bytes(dir / "out.png", Bytes(100, 'x'));
  // Two pixels need 8 bytes; the two 99s are the surplus that must not reach the file.
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99};
  ASSERT_TRUE(encode_image(dir / "out.png", 2, 1, pixels, ShotFormat::Png, 50));
  auto img = decode_image(dir / "out.png");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels, Bytes(pixels.begin(), pixels.begin() + 8));
  // The listing includes hidden files, so this also shows that the temporary file is gone.
  EXPECT_THAT(dir.names(), testing::ElementsAre("out.png"));
}

// A screenshot over an earlier file keeps that file's permissions, and a link in its place stays a link
// whose file (in another folder here) gets the picture.
TEST(EncodeImage, AReplacementKeepsTheModeAndALinkStaysALink) {
  TempFolder dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  // `asked` is the path given to the encoder and `written` the file that must end up with the
  // picture; they differ only in the link case.
  struct Case {
    const char* name;
    fs::path asked;
    fs::path written;
    mode_t mode;
    bool link;
  };
  const Case cases[] = {
      {"a private file", dir / "private.png", dir / "private.png", 0600, false},
      {"a link to a file elsewhere", dir / "link.png", elsewhere / "real.png", 0640, true},
  };
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(c.written, Bytes(100, 'x'));
    // Set explicitly because the mode of a newly created file depends on the process umask.
    ASSERT_EQ(::chmod(c.written.c_str(), c.mode), 0);
    if (c.link) fs::create_symlink(c.written, c.asked);
    ASSERT_TRUE(encode_image(c.asked, 2, 1, pixels, ShotFormat::Png, 50));
    // is_symlink looks at the entry itself, so a link replaced by a regular file would fail here.
    EXPECT_EQ(fs::is_symlink(c.asked), c.link);
    auto img = decode_image(c.written);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->pixels, pixels);
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  EXPECT_THAT(dir.names(), testing::UnorderedElementsAre("private.png", "link.png", "elsewhere"));
  // Both folders are listed, so a temporary file left on either side of the link is noticed.
  EXPECT_THAT(folder_names(elsewhere), testing::ElementsAre("real.png"));
}

TEST(EncodeImage, PngIgnoresTheQuality) {
  TempFolder dir;
  const Bytes pixels(16 * 16 * 4, 77);
  ASSERT_TRUE(encode_image(dir / "q0.png", 16, 16, pixels, ShotFormat::Png, 0));
  ASSERT_TRUE(encode_image(dir / "q255.png", 16, 16, pixels, ShotFormat::Png, 255));
  // Comparing whole files, not just pixels, means that the compression may not vary with the
  // quality either.
  EXPECT_EQ(read_bytes(dir / "q0.png"), read_bytes(dir / "q255.png"));
}

TEST(JpegQuality, ClampsToOneThroughHundred) {
  const std::pair<std::uint8_t, int> table[] = {{0, 1}, {1, 1}, {50, 50}, {92, 92}, {100, 100}, {101, 100}, {255, 100}};
  for (auto [given, used] : table) EXPECT_EQ(jpeg_quality(given), used) << int{given};
}

// The first entry of the luminance table is 16 at quality 50 and scales with the quality as libjpeg does.
int expected_first_quant(int q) {
  // Quality 75 gives scale 50 and (800 + 50) / 100 = 8. Quality 1 gives 800, limited to 255, and
  // quality 100 gives 0, raised to 1. Pass the clamped quality, since 0 would divide by zero.
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  return std::clamp((16 * scale + 50) / 100, 1, 255);
}

struct JpegFacts {
  // Stays -1 until a quantisation table is seen, so a file without one cannot match an expected
  // value.
  int first_quant = -1;
  int components = 0;
  int luma_sampling = 0;
};

// Walks the marker segments from just behind the two-byte start marker and picks out the table and
// frame header fields.
JpegFacts inspect_jpeg(const Bytes& j) {
  JpegFacts f;
  for (std::size_t i = 2; i + 4 < j.size();) {
    if (j[i] != 0xFF) break;
    const int marker = j[i + 1];
    const std::size_t len = static_cast<std::size_t>(j[i + 2] << 8 | j[i + 3]);
    // Byte i + 4 holds the table's precision and number, so its first entry is at i + 5. Only the
    // first table counts, hence the check for a negative value.
    if (marker == 0xDB && f.first_quant < 0) f.first_quant = j[i + 5];
    if (marker == 0xC0) {
      // In a baseline frame header the component count follows the precision, height and width;
      // the first component's id and sampling factors come next.
      f.components = j[i + 9];
      f.luma_sampling = j[i + 11];
    }
    // Compressed data follows the scan header and has no segment lengths to step by.
    if (marker == 0xDA) break;
    // The stored length counts its own two bytes but not the two marker bytes.
    i += 2 + len;
  }
  return f;
}

TEST(EncodeImage, JpegUsesTheClampedQualityAndHalfResolutionChroma) {
  TempFolder dir;
  Bytes pixels(32 * 16 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  const std::pair<std::uint8_t, int> table[] = {{0, 1}, {1, 1}, {75, 75}, {92, 92}, {100, 100}, {255, 100}};
  for (auto [given, used] : table) {
    SCOPED_TRACE(int{given});
    ASSERT_TRUE(encode_image(dir / "a.jpg", 32, 16, pixels, ShotFormat::Jpeg, given));
    const auto facts = inspect_jpeg(read_bytes(dir / "a.jpg"));
    EXPECT_EQ(facts.first_quant, expected_first_quant(used));
    EXPECT_EQ(facts.components, 3);
    // Luma has factors 2 by 2, which with chroma at 1 by 1 is 4:2:0.
    EXPECT_EQ(facts.luma_sampling, 0x22);
  }
  // Reads the file left by the last table row; only the size is compared because the pixels are
  // lossy.
  auto img = decode_image(dir / "a.jpg");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 16u);
}

TEST(EncodeImage, TooFewPixelBytesFailBeforeAnyFileIsTouched) {
  TempFolder dir;
  for (auto format : {ShotFormat::Png, ShotFormat::Jpeg}) {
    // One byte short of the 2 × 2 × 4 = 16 needed.
    auto r = encode_image(dir / "a.png", 2, 2, Bytes(15, 0), format, 90);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Other);
    EXPECT_EQ(r.error().to_string(), "像素資料不足：2x2 需要 16 位元組，只有 15");
  }
  // A size whose byte count overflows 32 bits is measured in 64.
  auto big = encode_image(dir / "a.png", 65536, 16384, Bytes(4, 0), ShotFormat::Png, 0);
  ASSERT_FALSE(big.has_value());
  // 65536 × 16384 × 4 is exactly 2^32, which would wrap to 0 in 32 bits and let four bytes pass as
  // enough.
  EXPECT_EQ(big.error().to_string(), "像素資料不足：65536x16384 需要 4294967296 位元組，只有 4");
  EXPECT_TRUE(dir.names().empty());
}

TEST(EncodeImage, LongestFileNameStillGetsItsTemporaryFile) {
  TempFolder dir;
  // 251 + 4 = 255 bytes, the usual limit for one file name, so a temporary name made by
  // lengthening this one would be refused.
  const std::string name = std::string(251, 'n') + ".png";
  ASSERT_TRUE(encode_image(dir / name, 1, 1, Bytes(4, 9), ShotFormat::Png, 0));
  EXPECT_THAT(dir.names(), testing::ElementsAre(name));
}

TEST(EncodeImage, MissingFolderFailsAndCreatesNothing) {
  TempFolder dir;
  auto r = encode_image(dir / "no" / "such" / "a.png", 1, 1, Bytes(4, 0), ShotFormat::Png, 0);
  ASSERT_FALSE(r.has_value());
  // Told as the folder no file could be made in, named for people in either language.
  EXPECT_EQ(r.error().folder_failure(), core::FolderFailure::CannotCreateIn);
  // The error names the parent folder, not the picture's full path.
  EXPECT_EQ(r.error().folder(), (dir / "no" / "such").string());
  EXPECT_EQ(r.error().code(), ENOENT);
  EXPECT_TRUE(dir.names().empty());
}

TEST(EncodeImage, FailedEncodeLeavesNoTemporaryFileAndKeepsTheOldFile) {
  TempFolder dir;
  const Bytes old(10, 'o');
  write_bytes(dir / "keep.png", old);
  // A picture of zero width passes the length check and is refused by the PNG writer midway.
  auto r = encode_image(dir / "keep.png", 0, 5, {}, ShotFormat::Png, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Platform);
  auto j = encode_image(dir / "new.jpg", 0, 5, {}, ShotFormat::Jpeg, 80);
  ASSERT_FALSE(j.has_value());
  // Neither a temporary file nor new.jpg may remain after the two failures.
  EXPECT_THAT(dir.names(), testing::ElementsAre("keep.png"));
  EXPECT_EQ(read_bytes(dir / "keep.png"), old);
}

// --- hostile input ---------------------------------------------------------------------------------------

void fix_png_crc(Bytes& png, std::size_t chunk_at) {
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, with numbers high byte
  // first.
  const std::size_t len =
      static_cast<std::size_t>(png[chunk_at] << 24 | png[chunk_at + 1] << 16 | png[chunk_at + 2] << 8 | png[chunk_at + 3]);
  // The CRC covers the type and the data but not the length, hence len + 4 bytes from the type on.
  // For the header chunk at 8, with 13 data bytes, it is stored at 29.
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + chunk_at + 4, static_cast<uInt>(len + 4)));
  const std::size_t at = chunk_at + 8 + len;
  for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// Overwrites four existing bytes, high byte first, and never grows the vector.
void set_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void set_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Valid {
  std::string name;
  Bytes bytes;
};

// One small decodable file per format. The order matters: the header test takes png, jpeg, bmp and
// gif by index 0 to 3.
std::vector<Valid> valid_files(const TempFolder& dir) {
  std::vector<Bytes> rows(8, Bytes(8 * 4));
  for (auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 31);
  Bytes rgba(8 * 8 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<Bytes> bmp_rows(8, Bytes(8 * 3, 90));
  return {
      {"png", make_png({8, 8, 8, PNG_COLOR_TYPE_RGBA, rows, {}, {}})},
      {"jpeg", make_jpeg_rgb(16, 16, 1, 2, 3)},
      {"bmp", make_bmp24(8, bmp_rows)},
      {"gif", make_gif(4, 2, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, {{0, 1, 2, 3, 3, 2, 1, 0}})},
      {"tiff", make_tiff_rgba(dir / "scratch.tif", 8, 8, rgba)},
  };
}

TEST(DecodeImage, EveryTruncationOfAValidFileIsAnError) {
  TempFolder dir;
  for (const auto& v : valid_files(dir)) {
    const auto path = dir / v.name;
    write_bytes(path, v.bytes);
    // Shows that the uncut file decodes, so the failures below come from the cut alone.
    ASSERT_TRUE(decode_image(path).has_value()) << v.name;
    // A PNG's closing chunk and a GIF's closing byte carry nothing of the picture.
    std::size_t complete = v.bytes.size();
    // The closing chunk has no data: 4 bytes of length, 4 of type and 4 of CRC.
    if (v.name == "png") complete -= 12;
    if (v.name == "gif") complete -= 1;
    // Starts at 0, so the empty file is covered too.
    for (std::size_t len = 0; len < complete; ++len) {
      write_bytes(path, Bytes(v.bytes.begin(), v.bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      EXPECT_FALSE(decode_image(path).has_value()) << v.name << " cut to " << len << " bytes";
    }
  }
}

TEST(DecodeImage, HostileHeadersAreRefusedWithoutHugeAllocations) {
  TempFolder dir;
  auto files = valid_files(dir);
  const Bytes& png = files[0].bytes;
  const Bytes& jpeg = files[1].bytes;
  const Bytes& bmp = files[2].bytes;
  const Bytes& gif = files[3].bytes;
  // This file is 54 + 8 + 8 = 70 bytes long, so the 256-entry palette claimed for it below would
  // have to run to byte 1078.
  const Bytes bmp8 = make_bmp8(2, {{1, 2, 3}, {4, 5, 6}}, {{0, 1}, {1, 0}});
  // Width and height are the first fields of the header chunk's data, at 16 and 20. The CRC is
  // renewed so that the size itself is judged, not a checksum mismatch.
  auto png_size = [&](std::uint32_t w, std::uint32_t h) {
    Bytes b = png;
    set_be32(b, 16, w);
    set_be32(b, 20, h);
    fix_png_crc(b, 8);
    return b;
  };
  // Useful offsets are 10 for the start of the pixels, 18 for the width and 22 for the height.
  auto bmp_with = [&](std::size_t at, std::uint32_t v) {
    Bytes b = bmp;
    set_le32(b, at, v);
    return b;
  };
  auto gif_size = [&](std::uint16_t w, std::uint16_t h) {
    Bytes b = gif;
    b[6] = b[19] = static_cast<std::uint8_t>(w), b[7] = b[20] = static_cast<std::uint8_t>(w >> 8);
    b[8] = b[21] = static_cast<std::uint8_t>(h), b[9] = b[22] = static_cast<std::uint8_t>(h >> 8);
    return b;
  };
  // Finds the baseline frame header and patches its size, which is stored height first and high
  // byte first.
  auto jpeg_size = [&](std::uint16_t w, std::uint16_t h) {
    Bytes b = jpeg;
    for (std::size_t i = 2; i + 9 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xC0) {
        b[i + 5] = static_cast<std::uint8_t>(h >> 8), b[i + 6] = static_cast<std::uint8_t>(h);
        b[i + 7] = static_cast<std::uint8_t>(w >> 8), b[i + 8] = static_cast<std::uint8_t>(w);
        break;
      }
    return b;
  };
  // A plain RGB directory declaring 1000000x1000000 pixels with one byte of data.
  Bytes tiff_header = {'I', 'I', 42, 0, 8, 0, 0, 0, 7, 0};
  // Entries go in ascending tag order, as TIFF requires. The claimed size is 4 × 10^12 bytes of
  // BGRA, far above kMaxImageBytes.
  const std::pair<std::uint16_t, std::uint32_t> tags[] = {{256, 1000000}, {257, 1000000}, {258, 8}, {262, 2},
                                                          {273, 8},       {277, 3},       {279, 1}};
  for (auto [tag, value] : tags) {
    put_le16(tiff_header, tag);
    put_le16(tiff_header, 4);  // LONG
    put_le32(tiff_header, 1);
    put_le32(tiff_header, value);
  }
  // No further directory follows.
  put_le32(tiff_header, 0);

  struct Hostile {
    std::string name;
    Bytes bytes;
    // An empty text is contained in any message, so such a case only requires that decoding fails.
    std::string says;  // part of the error text; empty = any error
  };
  const std::string too_large = "too large", zero = "圖檔的尺寸是零";
  const std::vector<Hostile> hostile = {
      {"empty", {}, "unrecognised"},
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "unrecognised"},
      {"png of 100000x100000", png_size(100000, 100000), too_large},
      {"png of 0x8", png_size(0, 8), ""},
      {"png of 2^31x1", png_size(0x80000000u, 1), ""},
      {"jpeg of 65000x65000", jpeg_size(65000, 65000), too_large},
      {"jpeg of 0x16", jpeg_size(0, 16), ""},
      {"bmp of 60000x60000", [&] { auto b = bmp_with(18, 60000); set_le32(b, 22, 60000); return b; }(), ""},
      {"bmp of 0x8", bmp_with(18, 0), zero},
      {"bmp with a negative width", bmp_with(18, 0xFFFFFFF8u), ""},
      {"bmp with a palette beyond the file", [&] { auto b = bmp8; set_le32(b, 46, 256); set_le32(b, 10, 54 + 1024); return b; }(), "truncated"},
      {"bmp with pixels beyond the file", bmp_with(10, 0x7FFFFFF0), "truncated"},
      {"gif of 65535x65535", gif_size(65535, 65535), too_large},
      {"gif of 0x0", gif_size(0, 0), zero},
      {"tiff of 1000000x1000000", tiff_header, too_large},
  };
  for (const auto& h : hostile) {
    const auto path = dir / "hostile";
    write_bytes(path, h.bytes);
    auto img = decode_image(path);
    ASSERT_FALSE(img.has_value()) << h.name << " decoded as " << img->width << "x" << img->height;
    EXPECT_THAT(img.error().to_string(), testing::HasSubstr(h.says)) << h.name;
  }
}

// Overwrites a few bytes of each valid file, 150 times per format. Either outcome is accepted, but
// a decoded picture must be consistent in itself.
TEST(DecodeImage, CorruptedBytesNeverCrash) {
  TempFolder dir;
  // A fixed start value makes every run use the same sequence, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat after very few steps, so they are dropped.
    return seed >> 8;
  };
  for (const auto& v : valid_files(dir)) {
    for (int round = 0; round < 150; ++round) {
      Bytes b = v.bytes;
      const int flips = 1 + static_cast<int>(next() % 4);
      // The right side is evaluated first, so the new value is drawn before the position. A byte
      // may be hit twice or receive the value it already had.
      for (int k = 0; k < flips; ++k) b[next() % b.size()] = static_cast<std::uint8_t>(next());
      const auto path = dir / "corrupt";
      write_bytes(path, b);
      auto img = decode_image(path);
      if (img) {
        EXPECT_GT(img->width, 0u) << v.name;
        EXPECT_EQ(img->pixels.size(), std::size_t{img->width} * img->height * 4) << v.name;
      }
    }
  }
}

}  // namespace
}  // namespace qor::shot::image_codec
