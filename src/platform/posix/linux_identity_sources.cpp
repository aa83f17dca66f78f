/*
 * Reads the Linux identity sources as files under a configurable root. The firmware-table source
 * joins two sysfs files into the raw SMBIOS layout and walks it, while the other BIOS sources
 * normalise a one-line UUID file. The MAC lookup takes the default-route interfaces in metric
 * order and checks each one's flags and address under /sys/class/net. Every read is capped in size
 * through ReadHostFile.
 */
#include "platform/posix/linux_identity_sources.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "platform/posix/default_route.h"
#include "platform/posix/read_file.h"
#include "platform/posix/sysfs_smbios.h"
#include "platform/smbios.h"
#include "platform/uuid_text.h"

namespace corvane::platform {

namespace {

// The cap for single-value sysfs files and for the entry point.
constexpr size_t kSmallFile = 64 * 1024;
// A routing table with a full Internet table in it is tens of MiB; hosts that carry one
// are not where this agent runs.
constexpr size_t kMaxRouteTable = 16 * 1024 * 1024;
// SMBIOS 3.x allows tables up to 4 GiB; real ones are a few tens of KiB.
constexpr size_t kMaxSMBIOSTable = 16 * 1024 * 1024;
constexpr unsigned kInterfaceUp = 0x1;  // IFF_UP

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

LinuxIdentitySources::LinuxIdentitySources(std::filesystem::path root) : root_(std::move(root)) {}

// relative must not start with "/", because std::filesystem's operator/ would then discard root_.
std::filesystem::path LinuxIdentitySources::under(std::string_view relative) const { return root_ / relative; }

std::vector<BiosUUIDSource> LinuxIdentitySources::BiosSources() {
  // The lambdas capture this, so they must not be called after this object is gone.
  return {
      [this](const re2::RE2& p) { return firmwareTableUUID(p); },
      [this](const re2::RE2& p) { return uuidFile("sys/class/dmi/id/product_uuid", "DMI product_uuid", p); },
      [this](const re2::RE2& p) { return uuidFile("sys/hypervisor/uuid", "hypervisor UUID", p); },
  };
}

Result<std::string> LinuxIdentitySources::firmwareTableUUID(const re2::RE2& uuidPattern) const {
  auto entryPoint = ReadHostFile(under("sys/firmware/dmi/tables/smbios_entry_point"), kSmallFile);
  if (!entryPoint) return entryPoint.error();
  auto table = ReadHostFile(under("sys/firmware/dmi/tables/DMI"), kMaxSMBIOSTable);
  if (!table) return table.error();
  auto raw = RawSMBIOSFromSysfs(bytes(*entryPoint), bytes(*table));
  if (!raw) return raw.error();
  return UUIDFromRawSMBIOS(*raw, uuidPattern);
}

Result<std::string> LinuxIdentitySources::uuidFile(std::string_view relative, std::string_view name,
                                                   const re2::RE2& uuidPattern) const {
  auto text = ReadHostFile(under(relative), kSmallFile);
  if (!text) return text.error();
  auto uuid = NormalizeUUID(uuidPattern, *text);
  // A file that is present but does not hold a UUID fails with the source's name, not with its
  // text.
  if (!uuid) return Errorf("{} invalid", name);
  return std::move(*uuid);
}

bool LinuxIdentitySources::interfaceUp(const std::string& iface) const {
  auto text = ReadHostFile(under("sys/class/net") / iface / "flags", kSmallFile);
  if (!text) return false;
  auto value = TrimSpace(*text);
  // Accepts the flags with or without the 0x prefix: "0x1003" parses to 0x1003, whose low bit
  // marks the interface up. Flags that cannot be read or parsed count as down.
  if (value.starts_with("0x")) value.remove_prefix(2);
  unsigned flags = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), flags, 16);
  return ec == std::errc() && end == value.data() + value.size() && (flags & kInterfaceUp) != 0;
}

Result<std::string> LinuxIdentitySources::DefaultRouteMAC() {
  auto routes = ReadHostFile(under("proc/net/route"), kMaxRouteTable);
  if (!routes) return routes.error();
  for (const auto& iface : DefaultRouteInterfaces(*routes)) {
    if (!interfaceUp(iface)) continue;
    auto address = ReadHostFile(under("sys/class/net") / iface / "address", kSmallFile);
    if (!address) continue;
    const auto mac = TrimSpace(*address);
    // An all-zero address, or an empty one, is skipped and the next interface is tried.
    const bool zero = std::all_of(mac.begin(), mac.end(), [](char c) { return c == '0' || c == ':' || c == '-'; });
    // Returned trimmed but in the host's own notation; DeriveLocalVMUUID does the rest of the
    // normalising.
    if (!zero) return std::string(mac);
  }
  return Error::New("default-route interface MAC not found");
}

}  // namespace corvane::platform
