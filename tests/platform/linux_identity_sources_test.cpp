/*
 * Checks the Linux identity sources against a fake root tree of sysfs and procfs files. The three
 * BIOS sources read, in order, the SMBIOS firmware tables, the DMI product_uuid file and the
 * hypervisor UUID file, and each is validated by the shared UUID pattern. DefaultRouteMAC reads
 * the route table and then each interface's flags and address files. RawSMBIOSFromSysfs is tested
 * on its own: it turns the sysfs entry point and table into a header carrying the SMBIOS version,
 * followed by the table.
 */
#include "platform/posix/linux_identity_sources.h"

#include <gtest/gtest.h>

#include "platform/fixture_tree.h"
#include "platform/host_platform.h"
#include "platform/posix/sysfs_smbios.h"
#include "platform/smbios_fixture.h"
#include "platform/uuid_text.h"

namespace corvane::platform {
namespace {

using namespace fixture;  // NOLINT(google-build-using-namespace)

// Paths are relative to the fixture root; the sources join them to the root they were given, as
// the open error texts show.
constexpr const char* kEntryPointPath = "sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char* kTablePath = "sys/firmware/dmi/tables/DMI";
constexpr const char* kProductUUIDPath = "sys/class/dmi/id/product_uuid";
constexpr const char* kHypervisorUUIDPath = "sys/hypervisor/uuid";

// A 31-byte "_SM_" (2.x) entry point: version at bytes 6 and 7.
Bytes entryPoint2(uint8_t major, uint8_t minor) {
  Bytes ep(31, 0);
  ep[0] = '_', ep[1] = 'S', ep[2] = 'M', ep[3] = '_';
  ep[5] = 31;
  ep[6] = major;
  ep[7] = minor;
  return ep;
}

// A 24-byte "_SM3_" (3.x) entry point: version at bytes 7 and 8.
Bytes entryPoint3(uint8_t major, uint8_t minor) {
  Bytes ep(24, 0);
  ep[0] = '_', ep[1] = 'S', ep[2] = 'M', ep[3] = '3', ep[4] = '_';
  ep[6] = 24;
  ep[7] = major;
  ep[8] = minor;
  ep[9] = 1;  // docrev: must not be taken for the minor version
  return ep;
}

// Builds the source list afresh on each call and runs the chosen source with a new UUID pattern;
// the list must hold exactly three sources: firmware table at 0, product_uuid at 1 and hypervisor
// at 2.
Result<std::string> readSource(LinuxIdentitySources& sources, size_t index) {
  const auto pattern = NewUUIDPattern();
  auto list = sources.BiosSources();
  EXPECT_EQ(list.size(), 3u);
  return list.at(index)(*pattern);
}

TEST(PlatformSysfsSMBIOS, BuildsFirmwareTableLayout) {
  const Bytes table{1, 2, 3};
  // The result is a zero byte, the major and minor version, a zero byte where the 3.x docrev could
  // have gone, the table length as four little-endian bytes, and then the table itself.
  auto raw = RawSMBIOSFromSysfs(entryPoint3(3, 2), table);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, (Bytes{0, 3, 2, 0, 3, 0, 0, 0, 1, 2, 3}));

  // The 2.x entry point yields the same layout, differing only in the version bytes.
  raw = RawSMBIOSFromSysfs(entryPoint2(2, 7), table);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, (Bytes{0, 2, 7, 0, 3, 0, 0, 0, 1, 2, 3}));
}

TEST(PlatformSysfsSMBIOS, RefusesUnknownOrShortEntryPoints) {
  // A _DMI_ signature is not accepted even with data after it, and an empty entry point is refused
  // the same way.
  const Bytes dmi{'_', 'D', 'M', 'I', '_', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x24};
  auto raw = RawSMBIOSFromSysfs(dmi, Bytes{1});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "unrecognised SMBIOS entry point");

  // A known signature that ends before its version bytes is refused, with its actual length in the
  // error text.
  raw = RawSMBIOSFromSysfs(Bytes{'_', 'S', 'M', '3', '_', 0, 0, 3}, Bytes{1});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "SMBIOS entry point too short: 8");

  raw = RawSMBIOSFromSysfs(Bytes{'_', 'S', 'M', '_', 0, 0, 2}, Bytes{1});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "SMBIOS entry point too short: 7");

  raw = RawSMBIOSFromSysfs(Bytes{}, Bytes{1});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "unrecognised SMBIOS entry point");
}

// With 2.4 the first three UUID fields come out in stored byte order; the 2.8 and 3.x cases below
// expect them byte-reversed, which gives a different text from the same table.
TEST(PlatformLinuxSources, FirmwareTable24KeepsStoredOrder) {
  FixtureTree tree;
  tree.Write(kEntryPointPath, entryPoint2(2, 4));
  tree.Write(kTablePath, Table());
  LinuxIdentitySources sources(tree.Root());
  auto uuid = readSource(sources, 0);
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "44454c4c-4200-1035-8052-b4c04f4e3332");
}

TEST(PlatformLinuxSources, FirmwareTable3xReversesFirstThreeFields) {
  FixtureTree tree;
  tree.Write(kEntryPointPath, entryPoint3(3, 2));
  tree.Write(kTablePath, Table());
  LinuxIdentitySources sources(tree.Root());
  auto uuid = readSource(sources, 0);
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "4c4c4544-0042-3510-8052-b4c04f4e3332");
}

TEST(PlatformLinuxSources, FirmwareTable28ReversesToo) {
  FixtureTree tree;
  tree.Write(kEntryPointPath, entryPoint2(2, 8));
  tree.Write(kTablePath, Table());
  LinuxIdentitySources sources(tree.Root());
  auto uuid = readSource(sources, 0);
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "4c4c4544-0042-3510-8052-b4c04f4e3332");
}

TEST(PlatformLinuxSources, FirmwareTableErrors) {
  FixtureTree tree;
  // One sources object is reused while files are added, so each call reads the files again; the
  // checks follow the order in which the source meets them: entry point, table, table length, UUID
  // value.
  LinuxIdentitySources sources(tree.Root());
  auto uuid = readSource(sources, 0);
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "open " + (tree.Root() / kEntryPointPath).string() + ": No such file or directory");

  tree.Write(kEntryPointPath, entryPoint3(3, 0));
  uuid = readSource(sources, 0);
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "open " + (tree.Root() / kTablePath).string() + ": No such file or directory");

  tree.Write(kTablePath, "");
  uuid = readSource(sources, 0);
  ASSERT_FALSE(uuid);
  // An empty DMI file reaches the length check instead of failing to open.
  EXPECT_EQ(uuid.error().Text(), "raw SMBIOS table length is zero");

  const std::array<uint8_t, 16> allFF = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // All-FF bytes are rejected, like the all-F product_uuid text below.
  tree.Write(kTablePath, Table(allFF));
  uuid = readSource(sources, 0);
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "SMBIOS UUID invalid");
}

// One parameterised case: which source to run, the file it reads and that file's content, and
// either the expected UUID or the expected error text.
struct FileCase {
  const char* name;
  size_t index;
  const char* path;
  const char* content;
  const char* want;  // a UUID, or the error text when refused
  bool ok;
};

class PlatformLinuxUUIDFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PlatformLinuxUUIDFile, Reads) {
  const auto& c = GetParam();
  FixtureTree tree;
  tree.Write(c.path, c.content);
  LinuxIdentitySources sources(tree.Root());
  auto uuid = readSource(sources, c.index);
  if (c.ok) {
    ASSERT_TRUE(uuid) << uuid.error().Text();
    EXPECT_EQ(*uuid, c.want);
  } else {
    // If the source wrongly succeeds, the streamed value shows what it returned.
    ASSERT_FALSE(uuid) << *uuid;
    EXPECT_EQ(uuid.error().Text(), c.want);
  }
}

// product_uuid is lowercased on success, and an all-F value is refused whatever its case, as is
// text that is not a UUID; an empty hypervisor file is refused too.
INSTANTIATE_TEST_SUITE_P(
    Files, PlatformLinuxUUIDFile,
    ::testing::Values(FileCase{"ProductUUIDCapitals", 1, kProductUUIDPath, "4C4C4544-0042-3510-8052-B4C04F4E3332\n",
                               "4c4c4544-0042-3510-8052-b4c04f4e3332", true},
                      FileCase{"ProductUUIDAllF", 1, kProductUUIDPath, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n",
                               "DMI product_uuid invalid", false},
                      FileCase{"ProductUUIDAllFLower", 1, kProductUUIDPath, "ffffffff-ffff-ffff-ffff-ffffffffffff\n",
                               "DMI product_uuid invalid", false},
                      FileCase{"ProductUUIDGarbage", 1, kProductUUIDPath, "Not Settable\n", "DMI product_uuid invalid",
                               false},
                      FileCase{"HypervisorUUID", 2, kHypervisorUUIDPath, "ec2f3d0a-8a4b-3c4d-9e1f-0123456789ab\n",
                               "ec2f3d0a-8a4b-3c4d-9e1f-0123456789ab", true},
                      FileCase{"HypervisorUUIDEmpty", 2, kHypervisorUUIDPath, "", "hypervisor UUID invalid", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The order through the platform object: firmware table, product_uuid, hypervisor.
TEST(PlatformLinuxSources, FallbackOrder) {
  FixtureTree tree;
  tree.Write(kHypervisorUUIDPath, "33333333-3333-3333-3333-333333333333\n");
  // A new HostPlatform is built each time, since one instance would cache the first success and
  // hide the later file changes.
  auto bios = [&tree] { return HostPlatform(std::make_shared<LinuxIdentitySources>(tree.Root())).GetBiosUUID(); };

  auto uuid = bios();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "33333333-3333-3333-3333-333333333333");

  tree.Write(kProductUUIDPath, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");  // refused: next source
  uuid = bios();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "33333333-3333-3333-3333-333333333333");

  tree.Write(kProductUUIDPath, "22222222-2222-2222-2222-222222222222\n");
  uuid = bios();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "22222222-2222-2222-2222-222222222222");

  // Once the firmware table is readable it wins over both files.
  tree.Write(kEntryPointPath, entryPoint3(3, 3));
  tree.Write(kTablePath, Table());
  uuid = bios();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "4c4c4544-0042-3510-8052-b4c04f4e3332");
}

TEST(PlatformLinuxSources, NoSourceWrapsLastError) {
  FixtureTree tree;
  tree.Write(kProductUUIDPath, "ffffffff-ffff-ffff-ffff-ffffffffffff\n");
  HostPlatform platform(std::make_shared<LinuxIdentitySources>(tree.Root()));
  // The firmware table is missing and product_uuid is refused, so the error from the hypervisor
  // file, the last source tried, is the one wrapped.
  auto uuid = platform.GetBiosUUID();
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "unable to determine BIOS UUID: open " + (tree.Root() / kHypervisorUUIDPath).string() +
                                     ": No such file or directory");
}

// Header line of the route table, which the sources read from proc/net/route under the root.
constexpr std::string_view kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";

// Writes the two per-interface sysfs files that DefaultRouteMAC reads, each ending in a newline.
void writeInterface(const FixtureTree& tree, const std::string& iface, std::string_view flags, std::string_view mac) {
  tree.Write("sys/class/net/" + iface + "/flags", std::string(flags) + "\n");
  tree.Write("sys/class/net/" + iface + "/address", std::string(mac) + "\n");
}

// eth0 wins with metric 100 over wlan0 at 600; its second, non-default row does not matter, and
// the MAC is returned as read, without its newline.
TEST(PlatformLinuxRouteMAC, LowestMetricUpInterface) {
  FixtureTree tree;
  tree.Write("proc/net/route", std::string(kRouteHeader) +
                                   "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                   "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                   "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  writeInterface(tree, "eth0", "0x1003", "52:54:00:12:34:56");
  writeInterface(tree, "wlan0", "0x1003", "aa:bb:cc:dd:ee:ff");
  LinuxIdentitySources sources(tree.Root());
  auto mac = sources.DefaultRouteMAC();
  ASSERT_TRUE(mac) << mac.error().Text();
  EXPECT_EQ(*mac, "52:54:00:12:34:56");
}

// Candidates are taken in metric order, and each is skipped until a usable one is found: eth0 is
// down by its flags, tun0 has an all-zero address, gone0 has no sysfs files and wg0 has an empty
// address, so wlan0 is used with its capitals kept.
TEST(PlatformLinuxRouteMAC, SkipsDownZeroAndMissingInterfaces) {
  FixtureTree tree;
  tree.Write("proc/net/route", std::string(kRouteHeader) +
                                   "eth0\t00000000\t0102A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
                                   "tun0\t00000000\t00000000\t0001\t0\t0\t20\t00000000\t0\t0\t0\n"
                                   "gone0\t00000000\t00000000\t0001\t0\t0\t30\t00000000\t0\t0\t0\n"
                                   "wg0\t00000000\t00000000\t0001\t0\t0\t40\t00000000\t0\t0\t0\n"
                                   "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  writeInterface(tree, "eth0", "0x1002", "52:54:00:12:34:56");  // administratively down
  writeInterface(tree, "tun0", "0x1091", "00:00:00:00:00:00");
  writeInterface(tree, "wg0", "0x91", "");  // no link-layer address
  writeInterface(tree, "wlan0", "0x1003", "AA:BB:CC:DD:EE:FF");
  LinuxIdentitySources sources(tree.Root());
  auto mac = sources.DefaultRouteMAC();
  ASSERT_TRUE(mac) << mac.error().Text();
  EXPECT_EQ(*mac, "AA:BB:CC:DD:EE:FF");
}

// The only default route leads to an all-zero address, and the interface with a real MAC has no
// default route, so the lookup fails.
TEST(PlatformLinuxRouteMAC, NotFound) {
  FixtureTree tree;
  tree.Write("proc/net/route", std::string(kRouteHeader) +
                                   "eth0\t00000000\t0102A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
                                   "eth1\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  writeInterface(tree, "eth0", "0x1003", "00:00:00:00:00:00");
  writeInterface(tree, "eth1", "0x1003", "52:54:00:12:34:56");  // no default route through it
  LinuxIdentitySources sources(tree.Root());
  auto mac = sources.DefaultRouteMAC();
  ASSERT_FALSE(mac) << *mac;
  EXPECT_EQ(mac.error().Text(), "default-route interface MAC not found");
}

// Without the route table, the open error is passed on unchanged.
TEST(PlatformLinuxRouteMAC, NoRouteTable) {
  FixtureTree tree;
  LinuxIdentitySources sources(tree.Root());
  auto mac = sources.DefaultRouteMAC();
  ASSERT_FALSE(mac) << *mac;
  EXPECT_EQ(mac.error().Text(), "open " + (tree.Root() / "proc/net/route").string() + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::platform
