#pragma once
// The IPv4 default routes of /proc/net/route.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The interfaces of the usable default routes (destination and mask 00000000, route
// flag RTF_UP), lowest metric first, file order among equal metrics. Lines that do not
// parse and interface names that cannot name a directory of /sys/class/net are skipped.
std::vector<std::string> DefaultRouteInterfaces(std::string_view procNetRoute);

}  // namespace corvane::platform
