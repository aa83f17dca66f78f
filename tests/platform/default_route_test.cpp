/*
 * Checks DefaultRouteInterfaces, which turns the text of a Linux route table into the names of
 * interfaces that carry a default route, ordered by metric with ties kept in file order. Each case
 * builds a table from a header line and tab-separated rows, and the parameterised suite runs every
 * case under its own name.
 */
#include "platform/posix/default_route.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

// Header line of the route table, doubled tabs included; the HeaderOnly case expects it to yield
// no interfaces.
constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";

// Every row, the last included, gets a newline; LastLineWithoutNewline builds its text by hand to
// cover a final row without one.
std::string routes(std::initializer_list<std::string_view> lines) {
  std::string out(kHeader);
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

struct RouteCase {
  const char* name;
  std::string table;
  std::vector<std::string> want;
};

// The cases skip a row whose mask is not zero, whose flags 0002 mark it as not up, whose fields
// are too few or do not parse (zz, -1), or whose interface name is * or ..; a zero gateway, as for
// wg0, still counts.
std::vector<RouteCase> routeCases() {
  return {
      {"OneDefault",
       routes({"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
               "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0"}),
       {"eth0"}},
      {"LowestMetricFirst",
       routes({"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0",
               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
               "wg0\t00000000\t00000000\t0001\t0\t0\t300\t00000000\t0\t0\t0"}),
       {"eth0", "wg0", "wlan0"}},
      {"EqualMetricsKeepFileOrder",
       routes({"eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0",
               "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0"}),
       {"eth1", "eth0"}},
      {"RouteNotUpIsSkipped",
       routes({"eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0",
               "eth1\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0"}),
       {"eth1"}},
      {"DefaultDestinationWithNarrowMaskIsNotDefault",
       routes({"eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0"}),
       {}},
      {"NoDefaultRoute", routes({"eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0"}), {}},
      {"MalformedLinesAreSkipped",
       routes({"eth0\t00000000\t0102A8C0", "eth1\t00000000\t0102A8C0\tzz\t0\t0\t0\t00000000\t0\t0\t0",
               "eth2\t00000000\t0102A8C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0",
               "eth3\t00000000\t0102A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0"}),
       {"eth3"}},
      {"UnusableInterfaceNamesAreSkipped",
       routes({"*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0",
               "..\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0",
               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0"}),
       {"eth0"}},
      {"LastLineWithoutNewline",
       std::string(kHeader) + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
       {"eth0"}},
      {"HeaderOnly", std::string(kHeader), {}},
      {"Empty", "", {}},
  };
}

class PlatformDefaultRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PlatformDefaultRoute, Interfaces) { EXPECT_EQ(DefaultRouteInterfaces(GetParam().table), GetParam().want); }

// The case name becomes the test name suffix, so each name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ProcNetRoute, PlatformDefaultRoute, ::testing::ValuesIn(routeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::platform
