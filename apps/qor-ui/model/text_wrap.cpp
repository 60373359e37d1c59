#include "qor-ui/model/text_wrap.hpp"

#include <cstdint>
#include <vector>

namespace qor::ui::text_wrap {

namespace {

// One code point of the text: where it starts and how many bytes it takes.
struct Glyph {
  std::size_t start = 0;
  std::size_t length = 1;
  char32_t cp = 0;
};

std::vector<Glyph> glyphs_of(std::string_view s) {
  std::vector<Glyph> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({i, n, cp});
    i += n;
  }
  return out;
}

bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

// Marks that may not begin a line (closing brackets and stops) or end one (opening brackets).
bool no_line_start(char32_t c) {
  for (char32_t m : U"，。、；：？！）」』》〉】〕…．・ー）］｝,.;:?!)]}%") {
    if (c == m) return true;
  }
  return false;
}
bool no_line_end(char32_t c) {
  for (char32_t m : U"（「『《〈【〔（［｛([{") {
    if (c == m) return true;
  }
  return false;
}

bool breaks_between(char32_t a, char32_t b) {
  return (is_cjk(a) || is_cjk(b)) && !no_line_start(b) && !no_line_end(a);
}

// An unbreakable run and the spaces after it (dropped when a line ends there).
struct Piece {
  std::string text;
  std::string gap;
};

std::vector<Piece> pieces_of(std::string_view s) {
  std::vector<Piece> out(1);
  char32_t previous = 0;
  for (const Glyph& g : glyphs_of(s)) {
    const std::string_view bytes = s.substr(g.start, g.length);
    if (g.cp == U' ') {
      if (out.back().text.empty()) out.back().text += bytes;  // leading spaces are kept
      else out.back().gap += bytes;
    } else {
      if (!out.back().gap.empty() || (previous != 0 && previous != U' ' && breaks_between(previous, g.cp))) {
        out.emplace_back();
      }
      out.back().text += bytes;
    }
    previous = g.cp;
  }
  return out;
}

}  // namespace

std::string wrap(std::string_view text, float width, const Measure& measure) {
  std::vector<std::string> lines;
  // Each paragraph on its own: a line break in the text stays one.
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    const std::string_view para = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    std::string line;
    std::string gap;
    bool first = true;
    for (Piece& p : pieces_of(para)) {
      std::string candidate = line + gap + p.text;
      if (first || measure(candidate) <= width) {
        line = std::move(candidate);
      } else {
        lines.push_back(std::move(line));
        line = std::move(p.text);
      }
      first = false;
      gap = std::move(p.gap);
      // A word wider than the whole line: cut where it overflows, keeping at least one character.
      while (measure(line) > width) {
        const auto gs = glyphs_of(line);
        if (gs.size() < 2) break;
        std::size_t fit = 1;
        while (fit < gs.size() && measure(std::string_view(line).substr(0, gs[fit].start + gs[fit].length)) <= width) {
          ++fit;
        }
        const std::size_t cut = gs[fit - 1].start + gs[fit - 1].length;
        lines.push_back(line.substr(0, cut));
        line.erase(0, cut);
      }
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace qor::ui::text_wrap
