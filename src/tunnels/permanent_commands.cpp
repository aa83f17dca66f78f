/*
 * Decodes and checks the agent's permanent tunnel setup and close messages, hands them to the
 * setup or close operation, and reports the outcome through the agent status and the log sink. A
 * message that fails decoding or a check returns that error. Once an operation has run, its
 * failure is only logged and reported, and the handler returns no error.
 */
#include "tunnels/permanent_commands.h"

#include <fmt/format.h>

#include "sentry/sentry.h"
#include "tunnels/payloads.h"
#include "tunnels/status.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

Awaitable<Error> PermanentTunnelCommands::HandleSetup(const ipc::Message& message) {
  const LogSink& log = log_;
  auto setup = ParsePermanentTunnelSetup(message.Data);
  if (!setup) {
    log("error", fmt::format("Failed to parse permanent_tunnel_setup: {}", setup.error()));
    // The UUID is recovered from the unparsable payload so the failure can still be reported
    // against the tunnel. When none is found, only the log shows it.
    const std::string uuid = TunnelUUIDOfSetup(message.Data);
    if (!uuid.empty()) status_->TunnelStatus("", uuid, kStatusError, setup.error().Text());
    co_return setup.error();
  }
  const std::string& uuid = setup->TunnelUUID;
  if (Error err = validateTunnelUUID(uuid)) {
    log("error", fmt::format("Invalid tunnel UUID in permanent_tunnel_setup: {}", err));
    status_->TunnelStatus("", uuid, kStatusError, err.Text());
    co_return err;
  }
  if (Error err = validateURL(setup->JumpProxyURL, "jump proxy URL")) {
    log("error", fmt::format("Invalid jump proxy URL: {}", err));
    status_->TunnelStatus("", uuid, kStatusError, err.Text());
    co_return err;
  }
  // Ports such as 0 or 70000 are turned away before the operation runs, and are reported against
  // the tunnel.
  if (setup->LocalPort < 1 || setup->LocalPort > 65535) {
    Error err = Errorf("invalid local port: {}", setup->LocalPort);
    log("error", err.Text());
    status_->TunnelStatus("", uuid, kStatusError, err.Text());
    co_return err;
  }
  log("debug", fmt::format("Received permanent_tunnel_setup via IPC: tunnel={}, port={}", uuid, setup->LocalPort));

  // A copy is needed because uuid refers into *setup, which is moved into the operation below. The
  // log and status after the await would otherwise read a moved-from string.
  const std::string tunnelUUID = uuid;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto settingUp = operations_.setup(std::move(*setup));
  if (Error err = co_await std::move(settingUp)) {
    log("error", fmt::format("Failed to setup permanent tunnel {}: {}", tunnelUUID, err));
    sentry::CaptureError(err, {{"component", "tunnels"}, {"operation", "setup_permanent"}});
    status_->TunnelStatus("", tunnelUUID, kStatusError, err.Text());
  } else {
    status_->TunnelStatus("", tunnelUUID, kStatusConnected, "");
  }
  co_return Error();
}

Awaitable<Error> PermanentTunnelCommands::HandleClose(const ipc::Message& message) {
  const LogSink& log = log_;
  auto uuid = DecodePermanentTunnelClose(message.Data);
  if (!uuid) {
    log("error", fmt::format("Failed to parse permanent_tunnel_close: {}", uuid.error()));
    co_return uuid.error();
  }
  if (Error err = validateTunnelUUID(*uuid)) {
    log("error", fmt::format("Invalid tunnel UUID in permanent_tunnel_close: {}", err));
    co_return err;
  }
  log("debug", fmt::format("Received permanent_tunnel_close via IPC: tunnel={}", *uuid));
  auto closing = operations_.close(*uuid);
  // A failed close is only logged and sends no status, so the tunnel's last reported status
  // stands.
  if (Error err = co_await std::move(closing)) {
    log("error", fmt::format("Failed to close permanent tunnel {}: {}", *uuid, err));
  } else {
    status_->TunnelStatus("", *uuid, kStatusDisconnected, "");
  }
  co_return Error();
}

}  // namespace corvane::tunnels
