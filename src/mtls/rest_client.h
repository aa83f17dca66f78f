#pragma once
// The REST client for a jump proxy's API: it trusts exactly the jump-proxy trust pool and
// reaches the jump proxy through the owner's outbound proxy, if any.

#include <memory>

#include "core/error.h"
#include "netproxy/proxy_config.h"

namespace corvane::httpclient {
class Client;
}

namespace corvane::mtls {

// Who builds the client: it sets the log prefix and how the proxy is described.
enum class RESTClientOwner { SessionTunnel, PersistentTunnel };

// proxy may be null. Fails only when the jump-proxy trust pool cannot be built: a bad
// proxy setting falls back to the environment's proxy with a warning.
Result<std::shared_ptr<httpclient::Client>> NewJumpProxyRESTClient(const netproxy::ProxyConfig* proxy,
                                                                   RESTClientOwner owner, int minTLSVersion);

}  // namespace corvane::mtls
