#pragma once
// A test double of the persistent tunnel as permanent tunnels see it: live or not, and
// the names that destination tunnels register on it (each gets an idle acceptor).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "permanent/persistent_streams.h"
#include "tunnels/transports_double.h"

namespace corvane::tunnels::testing {

class FakePersistentStreams final : public permanent::PersistentStreams {
 public:
  bool HasLiveSession() const override { return live; }
  Awaitable<Result<Stream>> OpenStream(std::string) override { co_return Error::New("no jump proxy in this test"); }
  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& name) override {
    std::lock_guard lock(mu);
    registered.push_back(name);
    auto acceptor = std::make_shared<QueuedAcceptor>();
    acceptors[name] = acceptor;
    return acceptor;
  }
  void UnregisterSession(const std::string& name) override {
    std::lock_guard lock(mu);
    unregistered.push_back(name);
    if (auto found = acceptors.find(name); found != acceptors.end()) {
      found->second->Close();
      acceptors.erase(found);
    }
  }
  std::vector<std::string> Registered() const {
    std::lock_guard lock(mu);
    return registered;
  }

  bool live = true;
  mutable std::mutex mu;
  std::vector<std::string> registered;
  std::vector<std::string> unregistered;
  std::map<std::string, std::shared_ptr<QueuedAcceptor>> acceptors;
};

}  // namespace corvane::tunnels::testing
