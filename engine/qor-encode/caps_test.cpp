/*
 * Checks candidate ordering, error texts, vendor parsing and enumeration without needing a GPU.
 * Ordering runs on candidates built by hw and sw, while parsing and enumeration read files written
 * to a temporary directory in place of sysfs and /dev/dri. Only the summary test looks at the real
 * device directory, and it skips itself when that exists.
 */
#include "qor-encode/caps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qor-encode/test_support.hpp"

namespace qor::encode::caps {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;

using testing::TempDir;

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned. Writing to the same name again replaces the old content.
fs::path write(const TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir.path / name) << text;
  return dir.path / name;
}

// Only name and vendor vary, because the sort key reads nothing else but the hardware flag, which
// is fixed to true here.
EncoderCandidate hw(std::string name, std::optional<std::string> vendor) {
  return EncoderCandidate{std::move(name), std::move(vendor), "h264_vaapi", "/dev/dri/renderD128", true, Codec::H264};
}
// With the name "libx264" this equals, field by field, the candidate that enumerate_encoders makes
// for software.
EncoderCandidate sw(std::string name) {
  return EncoderCandidate{std::move(name), std::nullopt, "libx264", "", false, Codec::H264};
}

TEST(CandidateSortKey, HardwareAndVendorMatchDecideTheKey) {
  struct Case {
    EncoderCandidate candidate;
    std::string adapter;
    // The "longer" row shows that a shared prefix is no match, and the "cpu adapter" row that an
    // empty adapter vendor matches no known vendor.
    std::pair<bool, bool> key;
  } cases[] = {
      {hw("same", "VEN_10DE"), "VEN_10DE", {false, false}},
      {hw("case", "ven_10de"), "VEN_10DE", {false, false}},
      {hw("other", "VEN_8086"), "VEN_10DE", {false, true}},
      {hw("longer", "VEN_10DE0"), "VEN_10DE", {false, true}},
      {hw("none", std::nullopt), "VEN_10DE", {false, true}},
      {hw("cpu adapter", "VEN_10DE"), "", {false, true}},
      {sw("software"), "VEN_10DE", {true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_sort_key(c.candidate, c.adapter), c.key) << c.candidate.name;
  }
}

TEST(CandidateSortKey, AdapterVendorFirstThenOtherHardwareThenSoftwareStable) {
  // The input starts with the software entry and has three hardware entries with the equal key
  // {false, true}, so the expected order proves both the ranking and the stability.
  std::vector<EncoderCandidate> list = {sw("x264"), hw("intel-a", "VEN_8086"), hw("nvidia", "ven_10de"),
                                        hw("intel-b", "VEN_8086"), hw("unknown", std::nullopt)};
  sort_candidates(list, "VEN_10DE");
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"nvidia", "intel-a", "intel-b", "unknown", "x264"}));
}

TEST(NoEncoderError, KindAndTextPerBackend) {
  struct Case {
    Codec codec;
    EncoderBackend backend;
    ErrorKind kind;
    std::string detail;
  } cases[] = {
      {Codec::H264, EncoderBackend::Hardware, ErrorKind::NoHardwareEncoder, "H.264"},
      {Codec::Av1, EncoderBackend::Hardware, ErrorKind::NoHardwareEncoder, "AV1"},
      {Codec::Hevc, EncoderBackend::Software, ErrorKind::BadConfig,
       "系統沒有 HEVC 的軟體編碼器。本機只有 H.264 軟體編碼器，請改用 H.264 或切回硬體編碼"},
      {Codec::Hevc, EncoderBackend::Auto, ErrorKind::BadConfig,
       "系統既沒有 HEVC 的硬體編碼器也沒有軟體編碼器。請改用 H.264，或更新顯示卡驅動程式"},
  };
  for (const auto& c : cases) {
    const auto e = no_encoder_error(c.codec, c.backend);
    EXPECT_EQ(e.kind(), c.kind) << c.detail;
    EXPECT_EQ(e.detail(), c.detail);
  }
}

TEST(VendorId, ParsesSysfsVendorFiles) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::string> vendor;
  } cases[] = {
      {"0x10de\n", "VEN_10DE"}, {"0x8086", "VEN_8086"}, {"0x2\n", "VEN_0002"}, {"0X1002\n", "VEN_1002"},
      {"", std::nullopt},       {"0x", std::nullopt},   {"0x12345\n", std::nullopt}, {"0xzz00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_vendor_id(write(dir, "vendor", c.text)), c.vendor) << c.text;
  }
  EXPECT_EQ(read_vendor_id(dir.path / "missing"), std::nullopt);
  // An empty node path, as software candidates have, returns before any sysfs lookup.
  EXPECT_EQ(render_node_vendor(""), "");
}

TEST(Enumeration, RenderNodesAreSortedAndOthersIgnored) {
  TempDir dir;
  // Empty plain files are enough, since list_render_nodes looks only at names.
  for (auto name : {"renderD129", "card0", "renderD128", "by-path"}) write(dir, name, "");
  const auto nodes = list_render_nodes(dir.path);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].filename(), "renderD128");
  EXPECT_EQ(nodes[1].filename(), "renderD129");
  EXPECT_TRUE(list_render_nodes(dir.path / "absent").empty());
}

TEST(Enumeration, NodesWithoutVaapiDriverGiveNoHardwareEncoder) {
  TempDir dir;
  // A regular file can be opened but has no VAAPI driver behind it, so the node is passed over.
  // The absent directory takes the earlier exit, and both give an empty success.
  write(dir, "renderD128", "not a device");
  for (Codec codec : {Codec::H264, Codec::Hevc, Codec::Av1}) {
    for (const auto& d : {dir.path, dir.path / "absent"}) {
      auto found = enumerate_encoders(codec, true, d);
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(found->empty());
    }
  }
  auto hw_only = encoder_candidates(Codec::H264, EncoderBackend::Hardware, dir.path);
  ASSERT_TRUE(hw_only.has_value());
  EXPECT_TRUE(hw_only->empty());
}

TEST(Enumeration, SoftwareOffersOnlyX264ForH264) {
  // The empty directory leaves the hardware pass without nodes, so Auto gives the same result on a
  // machine that has a GPU.
  TempDir no_gpu;
  auto h264 = encoder_candidates(Codec::H264, EncoderBackend::Auto, no_gpu.path);
  ASSERT_TRUE(h264.has_value());
  ASSERT_EQ(h264->size(), 1u);
  EXPECT_EQ((*h264)[0], sw("libx264"));
  for (Codec codec : {Codec::Hevc, Codec::Av1}) {
    for (auto backend : {EncoderBackend::Software, EncoderBackend::Auto}) {
      auto none = encoder_candidates(codec, backend, no_gpu.path);
      ASSERT_TRUE(none.has_value());
      EXPECT_TRUE(none->empty());
    }
  }
}

TEST(Summary, MachineWithoutGpuHasOnlySoftwareH264) {
  // summary takes no directory and always probes kDriDir, so its hardware lists are predictable
  // only where that is absent.
  if (fs::exists(kDriDir)) GTEST_SKIP() << "this machine has DRM render nodes";
  const auto caps = summary();
  EXPECT_EQ(caps, (EncoderCaps{{}, {}, {}, {"libx264"}}));
}

}  // namespace
}  // namespace qor::encode::caps
