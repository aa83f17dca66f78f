/*
 * Starts proxy daemons as child Processes with only a minimal PATH, then waits until they accept
 * TCP connections on 127.0.0.1. ProxyDaemon tries up to three free ports and keeps the first
 * process that is still running once its port answers. If none comes up, Ready() is false and
 * Output() holds the last attempt's output. The two starters differ only in the command line built
 * for each port.
 */
#include "testing/proxy_daemons.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>

#include "testing/free_port.h"

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// Uses a blocking connect on its own io_context; any error, such as a refused connection, counts
// as not accepting.
bool accepting(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace

ProxyDaemon::ProxyDaemon(const std::string& dir, const std::string& name,
                         const std::function<std::vector<std::string>(uint16_t)>& argvFor) {
  // The port was free when looked up; another process may take it before the daemon
  // binds it, so a daemon that does not come up is started again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    auto process = std::make_unique<Process>(argvFor(port), std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir,
                                             name + std::to_string(attempt));
    // The wait also ends when the process exits. The check below tells the two cases apart: an
    // exited daemon fails the attempt even if something else answers on the port.
    const bool up = Eventually([&] { return process->WaitFor(0ms).has_value() || accepting(port); }, 10s);
    if (up && !process->WaitFor(0ms).has_value()) {
      process_ = std::move(process);
      port_ = port;
      return;
    }
    lastOutput_ = process->Stdout() + process->Stderr();
  }
}

std::unique_ptr<ProxyDaemon> StartTinyproxy(const std::string& dir, bool auth) {
  const std::string name = auth ? "tinyproxy_auth" : "tinyproxy";
  const std::string log = dir + "/" + name + ".log";
  // The config is rewritten for each port tried. logFile_ is set after construction, which is why
  // StartTinyproxy is a friend.
  auto daemon = std::make_unique<ProxyDaemon>(dir, name, [dir, name, auth, log](uint16_t port) {
    const std::string config = dir + "/" + name + ".conf";
    std::ofstream out(config);
    out << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Connect\n"
        << "LogFile \"" << log << "\"\n";
    // No ConnectPort line: CONNECT is allowed to every port.
    if (auth) out << "BasicAuth " << kProxyUser << " " << kProxyPassword << "\n";
    out.close();
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config};
  });
  daemon->logFile_ = log;
  return daemon;
}

std::unique_ptr<ProxyDaemon> StartMicrosocks(const std::string& dir, bool auth) {
  return std::make_unique<ProxyDaemon>(dir, auth ? "microsocks_auth" : "microsocks", [auth](uint16_t port) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) argv.insert(argv.end(), {"-u", kProxyUser, "-P", kProxyPassword});
    return argv;
  });
}

}  // namespace corvane::testing
