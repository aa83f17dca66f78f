#include "jump_proxy_process.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <regex>

#include "testing/test_pki.h"

namespace corvane::devstack {

namespace {

using namespace std::chrono_literals;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

boost::json::object HttpAnswer::json() const {
  ErrorCode ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << body;
    return {};
  }
  return value.as_object();
}

void JumpProxyProcess::start(std::vector<std::string> args) {
  dir = std::filesystem::temp_directory_path() / ("devstack_" + std::to_string(::getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testing::WriteTestPki(testing::GetTestPki(), dir.string());
  if (caCertFile.empty()) {
    caCertFile = (dir / "ca.pem").string();
    caKeyFile = (dir / "ca.key").string();
  }
  caPEM = testing::ReadFile(caCertFile);
  std::vector<std::string> argv = {DEVSTACK_JUMP_PROXY_BIN, "--ca-cert", caCertFile, "--ca-key", caKeyFile};
  argv.insert(argv.end(), args.begin(), args.end());
  proxy = std::make_unique<testing::Process>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir.string(),
                                             "jump-proxy");
  static const std::regex kListening(R"(^jump-proxy: listening api=(\d+) tunnel=(\d+)\n)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        out = proxy->Stdout();
        return std::regex_search(out, m, kListening);
      },
      20s))
      << out << proxy->Stderr();
  apiPort = static_cast<uint16_t>(std::stoi(m[1].str()));
  tunnelPort = static_cast<uint16_t>(std::stoi(m[2].str()));
}

void JumpProxyProcess::stop() {
  if (proxy) {
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->WaitFor(20s), 0) << proxy->Stdout() << proxy->Stderr();
    proxy.reset();
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

HttpAnswer JumpProxyProcess::call(const std::string& method, const std::string& path, const std::string& body,
                                  const std::vector<std::string>& headers) const {
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(apiPort) + path;
  const std::string& ca = caPEM;
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (method == "POST") list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  HttpAnswer answer = Perform(curl);
  curl_slist_free_all(list);
  return answer;
}

HttpAnswer Perform(CURL* curl) {
  HttpAnswer answer;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(curl);
  return answer;
}

boost::json::object JumpProxyProcess::adminView() const {
  const HttpAnswer answer = call("GET", "/devstack/events");
  EXPECT_EQ(answer.status, 200) << answer.error;
  return answer.json();
}

std::vector<boost::json::object> JumpProxyProcess::events(const std::string& type) const {
  std::vector<boost::json::object> out;
  const boost::json::object view = adminView();
  const auto* list = view.if_contains("events");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& event : list->as_array()) {
    if (event.as_object().at("type").as_string() == type) out.push_back(event.as_object());
  }
  return out;
}

uint16_t JumpProxyProcess::waitForOperatorPort(const std::string& sessionID) const {
  const std::regex line("jump-proxy: session " + sessionID + R"( operator=(\d+)\n)");
  std::smatch m;
  std::string out;
  const bool printed = testing::Eventually(
      [&] {
        out = proxy->Stdout();
        return std::regex_search(out, m, line);
      },
      20s);
  return printed ? static_cast<uint16_t>(std::stoi(m[1].str())) : 0;
}

IssuedPair JumpProxyProcess::issuePersistent(const std::string& jwt, const std::string& agentUUID) const {
  const HttpAnswer answer = call("POST", "/api/v1/agents/" + agentUUID + "/persistent-connect",
                                 R"({"agent_uuid":")" + agentUUID + R"("})", {"Authorization: Bearer " + jwt});
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return {};
  const auto body = answer.json();
  return {std::string(body.at("certificate").as_string()), std::string(body.at("private_key").as_string())};
}

JumpProxyProcess::PersistentPorts JumpProxyProcess::waitForPersistent(const std::string& agentUUID) const {
  const std::string name = "agent:" + agentUUID;
  PersistentPorts ports;
  testing::Eventually(
      [&] {
        const boost::json::object view = adminView();
        const auto* tunnels = view.if_contains("tunnels");
        if (tunnels == nullptr || !tunnels->is_array()) return false;
        for (const auto& entry : tunnels->as_array()) {
          const auto& tunnel = entry.as_object();
          const auto* current = tunnel.if_contains("current");
          if (tunnel.at("name") != name.c_str() || current == nullptr || *current != true) continue;
          ports.streams = tunnel.at("streams_port").to_number<uint16_t>();
          ports.webproxy = tunnel.at("webproxy_port").to_number<uint16_t>();
          return true;
        }
        return false;
      },
      20s);
  return ports;
}

long JumpProxyProcess::dropPersistent(const std::string& agentUUID) const {
  return call("POST", "/devstack/persistent/" + agentUUID + "/drop").status;
}

}  // namespace corvane::devstack
