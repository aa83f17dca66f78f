// The work that the feature's messages hand to the permanent tunnel subsystem. Until it
// is built, each operation fails with
// "not implemented: <operation>", which reaches the agent as an "error" status: the
// agent is never told that work was done when it was not.

#include <fmt/format.h>

#include "tunnels/feature.h"

namespace corvane::tunnels {

namespace {

Error notImplemented(std::string_view operation) { return Errorf("not implemented: {}", operation); }

}  // namespace

Awaitable<Error> TunnelsFeature::setupPermanentTunnel(PermanentTunnelSetup /*setup*/) {
  co_return notImplemented("set up permanent tunnel");
}

Awaitable<Error> TunnelsFeature::closePermanentTunnel(std::string /*tunnelUUID*/) {
  co_return notImplemented("close permanent tunnel");
}

}  // namespace corvane::tunnels
