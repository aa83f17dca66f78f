/*
 * Fills Config from lookups made through a Getenv function, so tests can supply the variables; the
 * feature configuration comes inline, or from a file whose path must pass IsValidConfigPath and
 * whose size is bounded before use.
 */
#include "env/env.h"

#include <cstdlib>
#include <fstream>

namespace corvane::env {

namespace {

// Reads at most limit + 1 bytes, so an oversized file is recognised without loading it.
bool readBounded(const std::string& path, std::size_t limit, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(limit + 1);
  // A short file sets eofbit and failbit but not badbit, so only a real read error fails here;
  // gcount then gives the bytes actually read.
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return false;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

std::string featureConfig(const Getenv& getenv) {
  const std::string inlineConfig = getenv("CORVANE_FEATURE_CONFIG");
  if (!inlineConfig.empty()) {
    // An oversized inline value yields empty and does not fall back to the file variable.
    return inlineConfig.size() <= kMaxFeatureConfigBytes ? inlineConfig : std::string();
  }
  const std::string path = getenv("CORVANE_FEATURE_CONFIG_FILE");
  if (path.empty() || !IsValidConfigPath(path, getenv)) return {};
  std::string content;
  if (!readBounded(path, kMaxFeatureConfigBytes, content)) return {};
  // A file of limit + 1 bytes or more arrives as exactly limit + 1 bytes and is dropped here, as
  // is an empty file.
  if (content.empty() || content.size() > kMaxFeatureConfigBytes) return {};
  return content;
}

}  // namespace

std::string ProcessGetenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

Config GetConfig(const Getenv& getenv) {
  Config c;
  c.AgentUUID = getenv("CORVANE_AGENT_UUID");
  c.ApplianceURL = getenv("CORVANE_APPLIANCE_URL");
  c.AgentKey = getenv("CORVANE_AGENT_KEY");
  c.ProxyURL = getenv("CORVANE_PROXY_URL");
  c.UpdatesBase = getenv("CORVANE_UPDATES_BASE_URL");
  c.DataDir = getenv("CORVANE_DATA_DIR");
  c.ComponentsDir = getenv("CORVANE_COMPONENTS_DIR");
  c.EtcDir = getenv("CORVANE_ETC_DIR");
  c.IPCSocket = getenv("CORVANE_IPC_SOCKET");
  if (c.IPCSocket.empty()) c.IPCSocket = DefaultIPCSocket();
  // Any other spelling, such as "TRUE" or "1", leaves debug mode off.
  c.DebugMode = getenv("CORVANE_DEBUG") == "true";
  c.FeatureConfig = featureConfig(getenv);
  return c;
}

std::vector<std::string> ValidConfigPrefixes(const Getenv& getenv) {
#ifdef _WIN32
  const char* programFilesDefault = "C:\\Program Files";
  const char* programDataDefault = "C:\\ProgramData";
#else
  const char* programFilesDefault = "/opt/corvane";
  const char* programDataDefault = "/etc/corvane";
#endif
  // These variables are read on every platform; only the defaults differ.
  std::string programFiles = getenv("ProgramFiles");
  std::string programData = getenv("ProgramData");
  return {programFiles.empty() ? programFilesDefault : programFiles,
          programData.empty() ? programDataDefault : programData};
}

bool IsValidConfigPath(std::string_view path, const Getenv& getenv) {
  if (path.empty() || path.find("..") != std::string_view::npos) return false;
  for (const auto& prefix : ValidConfigPrefixes(getenv)) {
    // substr clamps to the path's length, so a path shorter than the prefix never matches;
    // "/etc/corvane/f.json" with ProgramData unset matches the second prefix.
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

std::string DefaultIPCSocket() {
#ifdef _WIN32
  return "\\\\.\\pipe\\corvane-agent";
#else
  return "/run/corvane/corvane-agent.sock";
#endif
}

}  // namespace corvane::env
