#include "bootstrap/dependencies.h"

#include "platform/system_names.h"
#include "sentry/sentry.h"

namespace corvane::bootstrap {

Result<Dependencies> NewForSubprocess(const env::Config& cfg, std::shared_ptr<platform::HostPlatform> platform,
                                      [[maybe_unused]] std::string version, [[maybe_unused]] std::string buildID,
                                      [[maybe_unused]] std::chrono::seconds requestTimeout) {
  Dependencies deps;
  deps.Platform = platform ? std::move(platform) : platform::NewHostPlatform();

  if (!cfg.AgentUUID.empty()) {
    deps.UUID = cfg.AgentUUID;
  } else {
    auto uuid = deps.Platform->GetUUID();
    if (!uuid) return Wrapf(uuid.error(), "resolve system uuid");
    deps.UUID = std::move(*uuid);
  }

  // Only the agent UUID is required; a missing BIOS UUID stays empty.
  if (auto bios = deps.Platform->GetBiosUUID()) deps.BiosUUID = std::move(*bios);

  sentry::SetSystemContext(platform::kOS, platform::kArch, deps.UUID);
  sentry::SetTag("os", platform::kOS);
  sentry::SetTag("arch", platform::kArch);
  if (!deps.UUID.empty()) sentry::SetTag("corvane_uuid", deps.UUID);

  // The management API client (ApplianceURL, AgentKey, ProxyURL, the request timeout or
  // 60 s, DebugMode, both UUIDs, version and build id) arrives with its own library;
  // until then Client stays absent.
  return deps;
}

}  // namespace corvane::bootstrap
