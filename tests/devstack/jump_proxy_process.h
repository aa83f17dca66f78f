#pragma once
// The devstack jump proxy as a child process of a test: its own CA from the test PKI,
// the ports it printed, HTTPS calls to its REST side and its admin view.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace corvane::devstack {

struct HttpAnswer {
  long status = 0;  // 0: the call failed
  std::string body;
  std::string error;
  boost::json::object json() const;
};

// Runs a prepared libcurl easy handle, collecting status, body or error, and cleans the
// handle up.
HttpAnswer Perform(CURL* curl);

// A client certificate and its key, PEM, as the REST side issued them.
struct IssuedPair {
  std::string certificate;
  std::string privateKey;
};

class JumpProxyProcess {
 public:
  ~JumpProxyProcess() { stop(); }

  // Starts the binary with the CA options plus args and waits for its ports.
  void start(std::vector<std::string> args);
  // Stops it (SIGTERM, expecting a clean exit) and removes its folder.
  void stop();

  // An HTTPS call to the REST side (127.0.0.1), trusting only the CA. headers are
  // "Name: value" lines.
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) const;
  // GET /devstack/events.
  boost::json::object adminView() const;
  // The events of one type, in order.
  std::vector<boost::json::object> events(const std::string& type) const;

  // POST /api/v1/agents/{uuid}/persistent-connect with jwt: the "agent:" + UUID pair.
  IssuedPair issuePersistent(const std::string& jwt, const std::string& agentUUID) const;

  // "jump-proxy: session ID operator=PORT" once printed, else 0 after a bounded wait.
  uint16_t waitForOperatorPort(const std::string& sessionID) const;

  // The agent's loopback listeners, once it has a current persistent connection (its
  // tunnel entry in the admin view says "current": true); zeros after a bounded wait.
  struct PersistentPorts {
    uint16_t streams = 0, webproxy = 0;
  };
  PersistentPorts waitForPersistent(const std::string& agentUUID) const;
  // POST /devstack/persistent/{uuid}/drop: 200 when a connection was dropped, 404 when
  // the agent had none.
  long dropPersistent(const std::string& agentUUID) const;

  // The CA the jump proxy issues from; set both before start, or the test PKI's is used.
  std::string caCertFile;
  std::string caKeyFile;
  std::string caPEM;

  std::filesystem::path dir;
  std::unique_ptr<testing::Process> proxy;
  uint16_t apiPort = 0;
  uint16_t tunnelPort = 0;
};

// The jump proxy stopped after each test.
class JumpProxyTest : public ::testing::Test, public JumpProxyProcess {
 protected:
  void TearDown() override { stop(); }
};

}  // namespace corvane::devstack
