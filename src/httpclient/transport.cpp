/*
 * Keeps a process-wide proxy URL and builds HTTP client options from it. The URL sits in an atomic
 * shared pointer, so a writer replaces it as a whole and each reader gets a complete copy.
 * Transport reads the setting once per call and resolves it into a proxy selection. The selection
 * Resolve returns is used whether or not resolution reported an error.
 */
#include "httpclient/transport.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/format.h"
#include "netproxy/mask.h"
#include "netproxy/resolve.h"
#include "rootcerts/rootcerts.h"

namespace corvane::httpclient {

namespace {

using namespace std::chrono_literals;

// The static starts as an empty string on first use, so ProcessProxyURL returns "" before any
// SetProcessProxyURL.
std::atomic<std::shared_ptr<const std::string>>& processProxySetting() {
  static std::atomic<std::shared_ptr<const std::string>> setting{std::make_shared<const std::string>()};
  return setting;
}

}  // namespace

void SetProcessProxyURL(std::string url) {
  processProxySetting().store(std::make_shared<const std::string>(std::move(url)));
}

std::string ProcessProxyURL() { return *processProxySetting().load(); }

ClientOptions Transport() {
  ClientOptions options;
  options.ConnectTimeout = 30s;
  options.KeepAlive = 30s;
  options.MaxIdleConnections = 100;
  options.IdleTimeout = 90s;
  options.MinTLSVersion = TLS1_2_VERSION;
  options.Trust = rootcerts::SharedPool();

  // Read once here: a later SetProcessProxyURL only changes options built after it.
  const std::string setting = ProcessProxyURL();
  auto resolution = netproxy::Resolve(setting);
  if (resolution.error) {
    // The setting may carry proxy credentials: they are masked.
    static std::once_flag warned;
    // The once_flag is a function-local static, so the warning prints once per process even when
    // the bad setting is resolved on every call.
    std::call_once(warned, [&] {
      std::fputs(fmt::format("rootcerts: invalid proxy URL {}, falling back to env: {}\n",
                             Quote(netproxy::MaskProxyCredentials(setting)), resolution.error)
                     .c_str(),
                 stderr);
    });
  }
  // The lambda owns the moved selection, so the returned options keep their proxy choice after
  // this call returns.
  options.ProxyFor = [selection = std::move(resolution.selection)](std::string_view url) {
    return selection.ProxyFor(url);
  };
  return options;
}

}  // namespace corvane::httpclient
