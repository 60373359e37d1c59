// Writes the program icon as the PNG files of an icon theme, painted by the code that paints the
// window icon: `quorin_icons DIR NAME SIZE...` makes DIR/SIZExSIZE/apps/NAME.png for each size.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qor-shot/image_codec.hpp"
#include "qor-ui/widgets/brand.hpp"

namespace {

// The icon's RGBA as the BGRA the image writer takes.
std::vector<std::uint8_t> to_bgra(const qor::ui::brand::Icon& icon) {
  std::vector<std::uint8_t> bgra(icon.rgba);
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR NAME SIZE...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::uint32_t side = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), side);
    if (ec != std::errc() || end != arg.data() + arg.size() || side == 0 || side > 1024) {
      std::fprintf(stderr, "%s: not an icon size: %s\n", argv[0], argv[i]);
      return 2;
    }
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const std::filesystem::path folder = dir / size / "apps";
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    const auto icon = qor::ui::brand::paint_icon(side);
    const auto written = qor::shot::image_codec::encode_image(folder / (name + ".png"), icon.width, icon.height,
                                                              to_bgra(icon), qor::shot::ShotFormat::Png, 0);
    if (!written) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], (folder / (name + ".png")).c_str(),
                   written.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
