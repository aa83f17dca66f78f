/*
 * Assembles the subprocess dependencies in order: the platform object, the agent UUID, the BIOS
 * UUID, the error-report context, then the optional management client. The UUID is settled first
 * because the report context and the client both take it.
 */
#include "bootstrap/dependencies.h"

#include "platform/system_names.h"
#include "providers/management_client.h"
#include "sentry/sentry.h"

namespace corvane::bootstrap {

Result<Dependencies> NewForSubprocess(const env::Config& cfg, std::shared_ptr<platform::HostPlatform> platform,
                                      std::string version, std::string buildID, std::chrono::seconds requestTimeout) {
  Dependencies deps;
  deps.Platform = platform ? std::move(platform) : platform::NewHostPlatform();

  if (!cfg.AgentUUID.empty()) {
    deps.UUID = cfg.AgentUUID;
  } else {
    // This is the only step that fails: with no configured UUID and none from the platform, the
    // error returns and nothing after it runs.
    auto uuid = deps.Platform->GetUUID();
    if (!uuid) return Wrapf(uuid.error(), "resolve system uuid");
    deps.UUID = std::move(*uuid);
  }

  // Only the agent UUID is required; a missing BIOS UUID stays empty.
  if (auto bios = deps.Platform->GetBiosUUID()) deps.BiosUUID = std::move(*bios);

  sentry::SetSystemContext(platform::kOS, platform::kArch, deps.UUID);
  sentry::SetTag("os", platform::kOS);
  sentry::SetTag("arch", platform::kArch);
  // An empty UUID still goes into the system context but gets no tag.
  if (!deps.UUID.empty()) sentry::SetTag("corvane_uuid", deps.UUID);

  // Without both the API's address and the agent's key there is nothing to ask.
  if (!cfg.ApplianceURL.empty() && !cfg.AgentKey.empty()) {
    deps.Client = providers::ManagementClient::New(providers::ManagementClientSettings{
        .BaseURL = cfg.ApplianceURL,
        .APIKey = cfg.AgentKey,
        .ProxyURL = cfg.ProxyURL,
        .RequestTimeout = requestTimeout,
        .UUID = deps.UUID,
        .BiosUUID = deps.BiosUUID,
        .Version = std::move(version),
        .Build = std::move(buildID),
        .DebugMode = cfg.DebugMode,
    });
  }
  return deps;
}

}  // namespace corvane::bootstrap
