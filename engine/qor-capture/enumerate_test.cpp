#include "qor-capture/enumerate.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qor::capture::enumerate {
namespace {

namespace fs = std::filesystem;

TEST(ListAdapters, SoftwareAdapterComesLast) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters.has_value());
  ASSERT_FALSE(adapters->empty());
  const auto& cpu = adapters->back();
  EXPECT_EQ(cpu.name, "CPU");
  EXPECT_EQ(cpu.luid, (core::Luid{1, 0}));
  EXPECT_TRUE(cpu.software);
  auto def = default_adapter_luid();
  ASSERT_TRUE(def.has_value());
  // The default is the first hardware adapter, the software one only when it is alone.
  EXPECT_EQ(*def, adapters->size() == 1 ? cpu.luid : adapters->front().luid);
}

TEST(ListAdapterNodes, RenderNodesAreCharDevicesNamedFromSysfs) {
  const fs::path root = fs::path(testing::TempDir()) / "qor-enumerate-nodes";
  fs::remove_all(root);
  fs::create_directories(root / "dev");
  // A character device (any will do) and a regular file that only looks like a node.
  fs::create_symlink("/dev/null", root / "dev" / "renderD129");
  std::ofstream(root / "dev" / "renderD128") << "not a device";
  fs::create_directories(root / "dev" / "card0");
  const fs::path device = root / "sys" / "renderD129" / "device";
  fs::create_directories(device);
  std::ofstream(device / "vendor") << "0x8086\n";
  std::ofstream(device / "device") << "0x46a6\n";
  fs::create_directories(root / "drivers" / "i915");
  fs::create_symlink(root / "drivers" / "i915", device / "driver");

  const auto nodes = list_adapter_nodes(root / "dev", root / "sys");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].info.name, "i915 8086:46a6");
  EXPECT_EQ(nodes[0].render_node, (root / "dev" / "renderD129").string());
  EXPECT_NE(nodes[0].info.luid, kSoftwareLuid);
  EXPECT_FALSE(nodes[0].info.software);
  EXPECT_EQ(nodes[1].info.name, "CPU");

  EXPECT_EQ(list_adapter_nodes(root / "missing", root / "sys").size(), 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qor::capture::enumerate
