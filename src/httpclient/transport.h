#pragma once
// The HTTP transport for calls outside the jump proxy (the management appliance, the
// management API): the process trust pool and the process-wide proxy setting.

#include <string>

#include "httpclient/client.h"

namespace corvane::httpclient {

// The process-wide proxy setting: replaced as a whole, read without locking. Empty
// until the feature stores its configured proxy URL at start.
void SetProcessProxyURL(std::string url);
std::string ProcessProxyURL();

// New options on every call: the library's usual limits, TLS 1.2 at least, the process
// trust pool, and the proxy of the process-wide setting as it is now (a bad setting
// falls back to the environment's proxy, with a warning on standard error once per
// process).
ClientOptions Transport();

}  // namespace corvane::httpclient
