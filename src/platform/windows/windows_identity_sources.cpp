/*
 * Supplies a Windows host's BIOS UUID sources and its default-route MAC. The PowerShell and wmic
 * sources run an external program, split its output into lines and return the first line that
 * NormalizeUUID accepts with the caller's pattern; wmic's output is first reduced to single-byte
 * text. DefaultRouteMAC runs its own script and returns its first non-blank line.
 */
#include "platform/windows/windows_identity_sources.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/uuid_text.h"
#include "platform/windows/firmware_table.h"
#include "platform/windows/powershell.h"
#include "platform/windows/process.h"
#include "platform/windows/wmi_uuid.h"

namespace corvane::platform {

namespace {

// Statements are joined with "; " on one line: the script travels as one
// command-line argument.
constexpr std::string_view kUUIDScript =
    "$ErrorActionPreference = 'Stop'; "
    "if (Get-Command Get-CimInstance -ErrorAction SilentlyContinue) { "
    "$product = Get-CimInstance -ClassName Win32_ComputerSystemProduct "
    "} else { "
    "$product = Get-WmiObject -Class Win32_ComputerSystemProduct "
    "}; "
    "$uuid = $product.UUID; "
    "if ($uuid) { Write-Output $uuid }";

// With ErrorActionPreference set to Stop, a failing command inside either try jumps to its empty
// catch, so a failed route lookup still reaches the adapter-configuration fallback, and a script
// that finds nothing prints nothing.
constexpr std::string_view kDefaultRouteMACScript =
    "$ErrorActionPreference = 'Stop'; "
    "$mac = $null; "
    "if (Get-Command Get-NetRoute -ErrorAction SilentlyContinue) { "
    "try { "
    "$routes = Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric, InterfaceMetric; "
    "if (Get-Command Get-NetAdapter -ErrorAction SilentlyContinue) { "
    "foreach ($route in $routes) { "
    "$adapter = Get-NetAdapter -InterfaceIndex $route.InterfaceIndex -ErrorAction SilentlyContinue "
    "| Select-Object -First 1; "
    "if ($adapter -and $adapter.MacAddress -and $adapter.MacAddress -ne '00-00-00-00-00-00') { "
    "$mac = $adapter.MacAddress; break "
    "} "
    "} "
    "} "
    "} catch { } "
    "}; "
    "if (-not $mac) { "
    "try { "
    "if (Get-Command Get-CimInstance -ErrorAction SilentlyContinue) { "
    "$configs = Get-CimInstance -ClassName Win32_NetworkAdapterConfiguration "
    "} else { "
    "$configs = Get-WmiObject -Class Win32_NetworkAdapterConfiguration "
    "}; "
    "$config = $configs | Where-Object { $_.IPEnabled -and $_.DefaultIPGateway -and $_.MACAddress } "
    "| Select-Object -First 1; "
    "if ($config) { $mac = $config.MACAddress } "
    "} catch { } "
    "}; "
    "if ($mac) { Write-Output $mac }";

// The lines of text split at "\n" (a "\r" before it stays, for the caller's trim).
std::vector<std::string_view> lines(std::string_view text) {
  // Always returns at least one element: empty text gives one empty line, and "a\r\nb\n" gives
  // "a\r", "b" and an empty last line.
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// wmic may write UTF-16LE (with or without a byte-order mark) when its output is not a
// console; the lines wanted here are ASCII either way. ASCII text never has a zero
// second byte, UTF-16LE text beginning with an ASCII character always has.
std::string asciiText(std::string bytes) {
  // Example: the bytes 'U', 0, '=', 0 become "U=". Code units whose second byte is not zero are
  // dropped, and so is an odd last byte.
  std::string_view text(bytes);
  const bool bom = text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE;
  if (bom) text.remove_prefix(2);
  // Without a mark, text shorter than two bytes or with a non-zero second byte is taken as ASCII
  // and returned unchanged.
  if (!bom && (text.size() < 2 || text[1] != '\0')) return bytes;
  std::string narrow;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i + 1] == '\0') narrow.push_back(text[i]);
  }
  return narrow;
}

Result<std::string> powerShellUUID(const re2::RE2& uuidPattern) {
  auto run = RunPowerShell(kUUIDScript);
  if (run.error) return Wrapf(run.error, "failed to get UUID via PowerShell");
  // Only the first line that normalizes counts; any later lines are ignored.
  for (const auto line : lines(run.output)) {
    if (auto uuid = NormalizeUUID(uuidPattern, line)) return std::move(*uuid);
  }
  return Error::New("PowerShell UUID output invalid");
}

Result<std::string> wmicUUID(const re2::RE2& uuidPattern) {
  constexpr std::string_view kContext = "failed to get UUID from WMIC";
  auto program = SystemProgram(L"wbem\\wmic.exe");
  if (!program) return Wrapf(program.error(), "{}", kContext);
  // /format:value prints lines of the form "UUID=..."; with no bound the call waits until wmic
  // exits.
  auto run = RunProcess(*program, {"csproduct", "get", "uuid", "/format:value"}, std::nullopt, "wmic start");
  if (run.error) return Wrapf(run.error, "{}", kContext);
  const auto output = asciiText(std::move(run.standardOutput));
  for (const auto line : lines(output)) {
    if (!line.starts_with("UUID=")) continue;
    // substr(5) drops the five characters of "UUID=" before normalizing.
    if (auto uuid = NormalizeUUID(uuidPattern, line.substr(5))) return std::move(*uuid);
  }
  return Error::New("WMIC UUID output invalid");
}

}  // namespace

std::vector<BiosUUIDSource> WindowsIdentitySources::BiosSources() {
  // The firmware table comes first and the two sources that run a program come last.
  return {FirmwareTableUUID, WMIUUID, powerShellUUID, wmicUUID};
}

Result<std::string> WindowsIdentitySources::DefaultRouteMAC() {
  auto run = RunPowerShell(kDefaultRouteMACScript);
  // A failed script run is returned without added context.
  if (run.error) return run.error;
  for (const auto line : lines(run.output)) {
    // The first line that is not blank after trimming is returned as the script wrote it, without
    // normalizing.
    const auto mac = TrimSpace(line);
    if (!mac.empty()) return std::string(mac);
  }
  return Error::New("default-route interface MAC not found");
}

}  // namespace corvane::platform
