#pragma once
// The desktop program's per-frame trace (Quorin::window at trace level writes when each frame began, how
// long it took, and how long the UI thread waited for a CPU meanwhile and in all), read back by the tests
// that check the window keeps drawing while work goes on.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ui::frame_trace {

// One frame as the program's log tells it.
struct Frame {
  std::int64_t at_us = 0;
  std::int64_t took_us = 0;
  std::int64_t waited_us = 0;  // for a CPU, within the frame
  std::int64_t queue_us = 0;   // for a CPU, in all before the frame
};

inline std::optional<std::int64_t> field_of(const std::string& line, std::string_view name) {
  const auto at = line.find(std::string(name) + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(line.substr(at + name.size() + 1));
}

// What the frames did between the line holding `from` and the line holding `to` after it: the frame that
// ran the request, every frame up to the one that took the answer, and (`with_answer`) that one.
struct Span {
  std::string lines;  // the frames' own, and what else was logged among them
  std::size_t frames = 0;
  std::int64_t length_us = 0;            // from the first frame's start to the last one's end
  std::int64_t longest_interval_us = 0;  // from one frame's start to the next one's, or a frame's own length
  // The same less the time the UI thread waited for a CPU: what the program itself spent or waited for.
  std::int64_t longest_own_interval_us = 0;
};

inline std::optional<Span> span_of(const std::vector<std::string>& lines, std::string_view from, std::string_view to,
                            bool with_answer) {
  std::size_t i = 0;
  while (i < lines.size() && lines[i].find(from) == std::string::npos) ++i;
  std::size_t j = i;
  while (j < lines.size() && lines[j].find(to) == std::string::npos) ++j;
  if (j >= lines.size()) return std::nullopt;
  std::vector<Frame> frames;
  Span span;
  for (std::size_t k = i; k < lines.size(); ++k) {
    span.lines += lines[k] + "\n";
    if (lines[k].find("Quorin::window: 畫面 ") == std::string::npos) continue;
    if (k > j && !with_answer) break;
    frames.push_back({*field_of(lines[k], "at_us"), *field_of(lines[k], "took_us"),
                      field_of(lines[k], "waited_us").value_or(0), field_of(lines[k], "queue_us").value_or(0)});
    if (k > j) break;  // the frame that took the answer
  }
  if (frames.empty()) return std::nullopt;
  span.frames = frames.size();
  span.length_us = frames.back().at_us + frames.back().took_us - frames.front().at_us;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    span.longest_interval_us = std::max(span.longest_interval_us, f.took_us);
    span.longest_own_interval_us = std::max(span.longest_own_interval_us, f.took_us - f.waited_us);
    if (k == 0) continue;
    const Frame& before = frames[k - 1];
    span.longest_interval_us = std::max(span.longest_interval_us, f.at_us - before.at_us);
    span.longest_own_interval_us =
        std::max(span.longest_own_interval_us, (f.at_us - before.at_us) - (f.queue_us - before.queue_us));
  }
  return span;
}

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace qor::ui::frame_trace
