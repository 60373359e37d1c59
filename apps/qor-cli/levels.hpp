#pragma once
// What the levels command prints about a recording's tracks.

#include <span>
#include <string>
#include <string_view>

#include "qor-audio/levels.hpp"

namespace qor::cli {

// Pearson correlation of two RMS envelopes over the length of the shorter: 1 when they rise and fall
// together, 0 when either is constant or shorter than 8 values.
float envelope_similarity(std::span<const float> a, std::span<const float> b);

// A linear level in dB with one decimal, or "-inf" for 0 and below.
std::string decibel_text(float linear);

// The whole report for the file shown as `path`.
std::string levels_text(std::string_view path, const audio::levels::LevelsReport& report);

}  // namespace qor::cli
