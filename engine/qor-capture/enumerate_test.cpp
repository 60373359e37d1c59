#include "qor-capture/enumerate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  // A character device of the test's own (the numbers of a render node) and a regular file that only
  // looks like a node. The system's own device nodes are not relied on: one may have been replaced.
  const dev_t render_numbers = makedev(226, 129);
  if (::mknod((root / "dev" / "renderD129").c_str(), S_IFCHR | 0600, render_numbers) != 0) {
    const std::string why = std::string("cannot make the character device this test needs in ") + root.string() +
                            ": mknod: " + std::strerror(errno) + " (it needs root, or CAP_MKNOD)";
    fs::remove_all(root);
    if (::geteuid() != 0) GTEST_SKIP() << why;
    FAIL() << why;
  }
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
  EXPECT_EQ(nodes[0].info.luid, (core::Luid{static_cast<std::uint32_t>(render_numbers), 0}));
  EXPECT_NE(nodes[0].info.luid, kSoftwareLuid);
  EXPECT_FALSE(nodes[0].info.software);
  EXPECT_EQ(nodes[1].info.name, "CPU");

  EXPECT_EQ(list_adapter_nodes(root / "missing", root / "sys").size(), 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qor::capture::enumerate
