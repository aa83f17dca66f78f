/*
 * Builds the appliance client and performs its one request, session verification. New checks that
 * the URL and key are present, fixes the HTTP options (idle connections, timeouts, certificate
 * checking, user agent) and wraps them in a shared HTTP client. VerifySession validates its two
 * IDs locally, posts them as JSON with the key and the agent UUID, and maps the reply to a
 * SessionVerifyResponse or an error. The User-Agent text is built once in New and is sent both as
 * a client option and as an explicit header on each request.
 */
#include "appliance/client.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "httpclient/client.h"
#include "httpclient/transport.h"
#include "json/read.h"

namespace corvane::appliance {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultRequestTimeout = 30s;
constexpr std::string_view kVerifyPath = "/api/v1/agent/verify-session";

#if defined(_WIN32)
constexpr std::string_view kPlatformWord = "windows";
#else
constexpr std::string_view kPlatformWord = "linux";
#endif

// All eight reads run while the initializer list is built, before any error is looked at; the loop
// then returns the first failure in list order.
Result<SessionVerifyResponse> decodeVerifyResponse(std::string_view body) {
  auto object = json::ParseObject(body);
  if (!object.ok()) return object.error();
  SessionVerifyResponse out;
  for (Error err :
       {json::ReadBool(*object, "authorized", out.Authorized), json::ReadString(*object, "session_id", out.SessionID),
        json::ReadString(*object, "user_id", out.UserID), json::ReadString(*object, "username", out.Username),
        json::ReadString(*object, "protocol", out.Protocol), json::ReadInt64(*object, "remote_port", out.RemotePort),
        json::ReadInt64(*object, "expires_at", out.ExpiresAt), json::ReadString(*object, "reason", out.Reason)}) {
    if (err) return err;
  }
  return out;
}

}  // namespace

std::string UserAgent(std::string_view version, std::string_view buildID, std::string_view biosUUID,
                      std::string_view agentUUID) {
  // With version "1.2" and an empty build, this gives "CorvaneAgent_1.2/unknown"; the UUIDs that
  // are present follow, then "/linux" or "/windows".
  std::string text =
      fmt::format("CorvaneAgent_{}/{}", version.empty() ? "v4" : version, buildID.empty() ? "unknown" : buildID);
  if (!biosUUID.empty()) fmt::format_to(std::back_inserter(text), "/{}", biosUUID);
  if (!agentUUID.empty()) fmt::format_to(std::back_inserter(text), "/{}", agentUUID);
  fmt::format_to(std::back_inserter(text), "/{}", kPlatformWord);
  return text;
}

Result<std::shared_ptr<Client>> Client::New(Settings settings) {
  if (settings.BaseURL.empty()) return Error::New("appliance URL is required");
  if (settings.APIKey.empty()) return Error::New("API key is required");

  httpclient::ClientOptions options = httpclient::Transport();
  options.SkipVerify = settings.InsecureSkipVerify;
  options.MaxIdleConnections = 5;
  options.IdleTimeout = 30s;
  // A zero timeout in the settings means the 30-second default; any other value is used as given.
  options.Timeout = settings.RequestTimeout.count() == 0 ? kDefaultRequestTimeout : settings.RequestTimeout;

  // make_shared cannot reach the private constructor, so the object is created with new.
  auto client = std::shared_ptr<Client>(new Client());
  client->baseURL_ = std::move(settings.BaseURL);
  client->apiKey_ = std::move(settings.APIKey);
  client->userAgent_ = UserAgent(settings.Version, settings.BuildID, settings.BIOSUUID, settings.AgentUUID);
  options.UserAgent = client->userAgent_;
  client->httpClient_ = std::make_shared<httpclient::Client>(std::move(options));
  return client;
}

Awaitable<Result<SessionVerifyResponse>> Client::VerifySession(std::string sessionID, std::string agentUUID,
                                                               std::chrono::milliseconds limit, sentry::SpanPtr trace) {
  // Invalid IDs fail here, so no request is sent for them.
  if (Error err = CheckSessionID(sessionID)) co_return Wrapf(err, "invalid session ID");
  if (Error err = CheckAgentUUID(agentUUID)) co_return Wrapf(err, "invalid agent UUID");

  boost::json::object body;
  body["session_id"] = sessionID;
  body["agent_uuid"] = agentUUID;

  // The appliance must know the caller is this agent and not merely someone who has
  // learnt its UUID: the agent's key goes along as the bearer token, over verified TLS only.
  httpclient::Request request =
      httpclient::JsonPost(baseURL_ + std::string(kVerifyPath), boost::json::serialize(body), apiKey_);
  request.Timeout = limit;
  request.Headers.emplace_back("X-CORVANE-UUID", agentUUID);
  request.Headers.emplace_back("User-Agent", userAgent_);
  auto calling = httpClient_->Do(std::move(request), std::move(trace));
  auto response = co_await std::move(calling);
  if (!response.ok()) co_return Wrapf(response.error(), "failed to send request");
  // 401 gets a message of its own. Any other status but 200 returns an error that carries the
  // response body.
  if (response->Status == 401) co_return Error::New("unauthorized: invalid API key");
  if (response->Status != 200) co_return Errorf("HTTP {}: {}", response->Status, response->Body);
  auto decoded = decodeVerifyResponse(response->Body);
  if (!decoded.ok()) co_return Wrapf(decoded.error(), "failed to parse response");
  co_return std::move(*decoded);
}

}  // namespace corvane::appliance
