#pragma once
// What permanent tunnels need of the persistent agent tunnel: whether it is connected,
// streams towards a session name, and the acceptor of the streams routed to a name.
// The persistent agent tunnel provides it (StreamsOf); tests join two managers through
// an in-process multiplexer pair with the same contract.

#include <memory>
#include <string>

#include "core/stream.h"
#include "core/stream_acceptor.h"

namespace corvane::mtls {
class PersistentAgentTunnel;
}

namespace corvane::permanent {

class PersistentStreams {
 public:
  virtual ~PersistentStreams() = default;
  // True while a live multiplexed session carries the tunnel.
  virtual bool HasLiveSession() const = 0;
  // A new stream that starts with name's session routing header.
  virtual Awaitable<Result<Stream>> OpenStream(std::string name) = 0;
  // The acceptor of the streams routed to name (the same one while registered).
  virtual std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& name) = 0;
  // Closes and forgets name's acceptor.
  virtual void UnregisterSession(const std::string& name) = 0;
};

// The persistent agent tunnel seen as PersistentStreams; null for a null tunnel.
std::shared_ptr<PersistentStreams> StreamsOf(std::shared_ptr<mtls::PersistentAgentTunnel> tunnel);

}  // namespace corvane::permanent
