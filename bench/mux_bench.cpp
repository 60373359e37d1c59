// MP4 writing per 1080p video sample on one core: conversion to MP4 sample form, and pushing samples
// through the fragment writer to a real file (fragments of 1 s, keyframe every 60 samples at 60 fps),
// with and without flushing every fragment to disk. Throughput is reported as bytes of sample data.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qor-mux/avc.hpp"
#include "qor-mux/fmp4.hpp"

namespace {

using namespace qor::mux;

constexpr std::int64_t kFrame60 = 166'667;  // 100-ns units
constexpr int kSamplesPerFile = 600;         // a new file every 10 s of video keeps the disk use small

std::vector<std::uint8_t> access_unit(std::size_t bytes, bool key) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  // Slice data without start-code patterns, as an encoder's emulation prevention guarantees.
  for (std::size_t i = 0; au.size() < bytes; ++i) au.push_back(static_cast<std::uint8_t>(0x80 | (i * 37)));
  return au;
}

const std::vector<std::uint8_t> kParams = {0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0xE3};

std::filesystem::path bench_path() {
  return std::filesystem::temp_directory_path() / ("qor-mux-bench-" + std::to_string(::getpid()) + ".mp4");
}

void BM_AnnexBToSample(benchmark::State& state) {
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    auto s = avc::annexb_to_sample(au);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnnexBToSample)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// One 1080p video sample pushed (its share of fragment assembly, write and journal included).
void BM_PushVideoSample(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const bool fsync = state.range(1) != 0;
  const auto key = access_unit(bytes * 4, true);
  const auto delta = access_unit(bytes, false);
  const auto path = bench_path();
  std::vector<fmp4::TrackInfo> tracks = {{fmp4::VideoTrack{kParams, 1920, 1080, qor::core::Codec::H264}}};
  auto make = [&] { return std::move(*fmp4::Fmp4Writer::create(path, tracks, 1000, fsync)); };
  auto writer = std::make_unique<fmp4::Fmp4Writer>(make());
  std::int64_t i = 0;
  std::int64_t data = 0;
  for (auto _ : state) {
    const bool is_key = i % 60 == 0;
    fmp4::Sample s{is_key ? key : delta, i * kFrame60, kFrame60, is_key};
    data += static_cast<std::int64_t>(s.data.size());
    if (!writer->push(0, std::move(s))) state.SkipWithError("push failed");
    if (++i == kSamplesPerFile) {
      state.PauseTiming();
      (void)writer->finish();
      writer = std::make_unique<fmp4::Fmp4Writer>(make());
      i = 0;
      state.ResumeTiming();
    }
  }
  (void)writer->finish();
  writer.reset();
  std::filesystem::remove(path);
  state.SetBytesProcessed(data);
}
// Sample size (a P frame; keyframes are 4×) and fsync off/on.
BENCHMARK(BM_PushVideoSample)
    ->ArgNames({"bytes", "fsync"})
    ->Args({20'000, 0})
    ->Args({100'000, 0})
    ->Args({20'000, 1})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
