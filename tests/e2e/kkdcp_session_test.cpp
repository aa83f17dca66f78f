// The KDC proxy end to end: MIT Kerberos' kinit obtains a ticket from a real krb5kdc on
// loopback, through the devstack's KKDCP endpoint (HTTPS, operator side), the session's
// auxiliary stream over the mutual-TLS tunnel, and the agent's KDC proxy, which finds
// the KDC through a service record served by a loopback DNS server.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/asio.h"
#include "devstack_session_test.h"
#include "kdcproxy/srv_dns_server.h"
#include "testing/free_port.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;

constexpr const char* kRealm = "E2E.TEST";
const std::vector<std::string> kKerberosTools = {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                                                 "/usr/bin/kinit", "/usr/bin/klist"};

class E2EKdcProxy : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    for (const auto& tool : kKerberosTools) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    krb = dir / "krb";
    std::filesystem::create_directories(krb);
  }

  std::vector<std::string> kdcEnv() const {
    return {"PATH=/usr/sbin:/usr/bin:/bin", "KRB5_CONFIG=" + (krb / "kdc-krb5.conf").string(),
            "KRB5_KDC_PROFILE=" + (krb / "kdc.conf").string()};
  }

  // Runs a command to its end; its exit code.
  std::optional<int> runTool(std::vector<std::string> argv, std::vector<std::string> env, const std::string& name) {
    testing::Process tool(std::move(argv), std::move(env), dir.string(), name);
    auto code = tool.WaitFor(60s);
    EXPECT_EQ(code, 0) << name << ": " << tool.Stdout() << tool.Stderr();
    return code;
  }

  // A realm with the principal alice (password "alice-e2e-pw") served by a krb5kdc on
  // loopback; true once it answers on its port.
  bool startKdc() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      kdcPort = FreeLoopbackPort();
      const std::string k = krb.string();
      std::ofstream(krb / "kdc.conf") << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << kdcPort
                                      << "\n kdc_tcp_listen = 127.0.0.1:" << kdcPort << "\n[realms]\n " << kRealm
                                      << " = {\n  database_name = " << k << "/principal\n  key_stash_file = " << k
                                      << "/stash\n  acl_file = " << k << "/kadm5.acl\n }\n[logging]\n kdc = FILE:" << k
                                      << "/kdc.log\n";
      std::ofstream(krb / "kdc-krb5.conf") << "[libdefaults]\n default_realm = " << kRealm << "\n";
      if (attempt == 0) {
        if (runTool({"/usr/sbin/kdb5_util", "create", "-s", "-P", "master-e2e-pw", "-r", kRealm}, kdcEnv(),
                    "kdb5_util") != 0) {
          return false;
        }
        if (runTool({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -pw alice-e2e-pw alice"}, kdcEnv(),
                    "kadmin") != 0) {
          return false;
        }
      }
      kdc = std::make_unique<testing::Process>(
          std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-r", kRealm, "-P", (krb / "kdc.pid").string()}, kdcEnv(),
          dir.string(), "krb5kdc");
      const bool listening = testing::Eventually(
          [&] {
            asio::io_context io;
            asio::ip::tcp::socket probe(io);
            ErrorCode ec;
            probe.connect({asio::ip::make_address("127.0.0.1"), kdcPort}, ec);
            return !ec;
          },
          10s);
      if (listening && !kdc->WaitFor(0ms)) return true;
      kdc.reset();  // the port was taken meanwhile: another one
    }
    return false;
  }

  std::filesystem::path krb;
  uint16_t kdcPort = 0;
  std::unique_ptr<testing::Process> kdc;
};

TEST_F(E2EKdcProxy, KinitGetsATicketThroughTheSession) {
  ASSERT_TRUE(startKdc()) << (kdc ? kdc->Stderr() : "");
  kdcproxy::testing::SrvDnsServer dns(
      dir.string(), {std::string("_kerberos._tcp.") + kRealm + "=0:0:" + std::to_string(kdcPort) + ":localhost."});
  ASSERT_NE(dns.Port(), 0);

  startDevstack({}, {"CORVANE_KKDCP_DNS_SERVERS=" + dns.Address()});
  // The session's own target is never dialled: its only stream is the Kerberos one.
  run(prepareSession("e2e-kkdcp", "rdp", 9) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("session_id":"e2e-kkdcp","status":"connected")"), std::string::npos) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("e2e-kkdcp");
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();

  const std::string portFile = (dir / "kkdcp.port").string();
  testing::Process endpoint(
      {DEVSTACK_KKDCP_BIN, "--ca-cert", CORVANE_DEVSTACK_CA_CERT, "--ca-key", CORVANE_DEVSTACK_CA_KEY,
       "--operator-port", std::to_string(operatorPort), "--port-file", portFile},
      {"PATH=/usr/bin:/bin"}, dir.string(), "kkdcp");
  ASSERT_TRUE(testing::Eventually([&] { return !testing::ReadFile(portFile).empty(); }, 20s)) << endpoint.Stderr();
  const std::string kkdcpPort = testing::ReadFile(portFile);

  // The client knows the KDC only as the HTTPS endpoint, and trusts its certificate's CA.
  std::ofstream(krb / "client-krb5.conf")
      << "[libdefaults]\n default_realm = " << kRealm << "\n dns_lookup_kdc = false\n[realms]\n " << kRealm
      << " = {\n  kdc = https://127.0.0.1:" << kkdcpPort
      << "/KdcProxy\n  http_anchors = FILE:" << CORVANE_DEVSTACK_CA_CERT << "\n }\n";
  const std::vector<std::string> clientEnv = {"PATH=/usr/bin:/bin",
                                              "KRB5_CONFIG=" + (krb / "client-krb5.conf").string(),
                                              "KRB5CCNAME=FILE:" + (krb / "ccache").string()};
  testing::Process kinit({"/bin/sh", "-c", std::string("echo alice-e2e-pw | /usr/bin/kinit alice@") + kRealm},
                         clientEnv, dir.string(), "kinit");
  const auto kinitCode = kinit.WaitFor(60s);
  EXPECT_EQ(kinitCode, 0) << kinit.Stderr() << "\n--- tunnels:\n"
                          << tunnels->Stderr() << "\n--- kkdcp:\n"
                          << endpoint.Stdout() << endpoint.Stderr() << "\n--- kdc:\n"
                          << testing::ReadFile((krb / "kdc.log").string());

  testing::Process klist({"/usr/bin/klist"}, clientEnv, dir.string(), "klist");
  EXPECT_EQ(klist.WaitFor(30s), 0) << klist.Stderr();
  EXPECT_NE(klist.Stdout().find(std::string("krbtgt/") + kRealm + "@" + kRealm), std::string::npos) << klist.Stdout();

  // The KDC was found through its service record, and the realm's KDC saw the request.
  const std::string proxyLog = tunnels->Stderr();
  EXPECT_NE(proxyLog.find(std::string("[KKDCP] Resolved KDC via _kerberos._tcp.") + kRealm +
                          ": localhost:" + std::to_string(kdcPort)),
            std::string::npos)
      << proxyLog;
  EXPECT_NE(testing::ReadFile((krb / "kdc.log").string()).find("alice@E2E.TEST"), std::string::npos);
}

}  // namespace
}  // namespace corvane
