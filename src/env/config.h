#pragma once
// The runtime configuration: one value per process, read from CORVANE_* variables.

#include <string>

namespace corvane::env {

struct Config {
  std::string AgentUUID;      // CORVANE_AGENT_UUID; derived from the host when empty
  std::string ApplianceURL;   // CORVANE_APPLIANCE_URL
  std::string AgentKey;       // CORVANE_AGENT_KEY (secret: never logged)
  std::string ProxyURL;       // CORVANE_PROXY_URL
  std::string UpdatesBase;    // CORVANE_UPDATES_BASE_URL (carried, unused here)
  std::string DataDir;        // CORVANE_DATA_DIR; logs go to its "logs" folder
  std::string ComponentsDir;  // CORVANE_COMPONENTS_DIR (carried, unused here)
  std::string EtcDir;         // CORVANE_ETC_DIR (carried, unused here)
  std::string IPCSocket;      // CORVANE_IPC_SOCKET, or the platform's default pipe
  bool DebugMode = false;     // CORVANE_DEBUG == "true", exactly
  std::string FeatureConfig;  // CORVANE_FEATURE_CONFIG or the file it names
};

}  // namespace corvane::env
