/*
 * Decodes the agent's JSON payloads into typed structs: session preparation, permanent tunnel
 * setup and close, and the persistent tunnel's establish and token update. It also derives values
 * from those structs. Each decoder parses an object and reads its fields through firstError, so
 * the first failing field in listed order decides the error; nested objects go through readObject,
 * which treats absent and null alike. BuildSessionTunnelRequest turns a decoded session payload
 * into a SessionTunnelRequest. ParsePermanentTunnelSetup accepts the tunnel fields either under
 * "tunnel" or at top level, and it normalises each allowed target's port after decoding. AgeOf and
 * ClassifyAge sort messages by age.
 */
#include "tunnels/payloads.h"

#include <fmt/format.h>

#include <boost/json/kind.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <initializer_list>

#include "core/trim.h"
#include "json/read.h"

namespace corvane::tunnels {

namespace {

// Every error in the list is already computed when this runs, because the elements of a braced
// list are evaluated left to right before the call. So every field is attempted, and the first
// failure in listed order is reported: a bad "protocol" wins over a bad "ttl".
Error firstError(std::initializer_list<Error> errors) {
  for (const auto& err : errors) {
    if (err) return err;
  }
  return {};
}

// The member key when it holds an object; null when absent or null; an error for any
// other kind of value.
Result<const boost::json::object*> readObject(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  // Absent and explicit null mean the same thing, and the caller's optional or struct is left
  // untouched.
  if (value == nullptr || value->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!value->is_object())
    return Errorf("json: cannot unmarshal {} into field \"{}\" of type object", boost::json::to_string(value->kind()),
                  key);
  return &value->get_object();
}

Error decodeCredentials(const boost::json::object& object, std::optional<ShellCredentials>& out) {
  auto credentials = readObject(object, "shell_credentials");
  if (!credentials) return credentials.error();
  if (*credentials == nullptr) return {};
  const auto& c = **credentials;
  ShellCredentials decoded;
  if (Error err = firstError(
          {json::ReadString(c, "username", decoded.Username), json::ReadString(c, "password", decoded.Password),
           json::ReadString(c, "client_ip", decoded.ClientIP), json::ReadString(c, "email", decoded.Email)})) {
    return err;
  }
  // out is assigned only after all four fields have decoded, so a partly bad credentials object
  // never leaves half-filled credentials behind.
  out = std::move(decoded);
  return {};
}

Error decodeTargetConfig(const boost::json::object& object, std::optional<TargetConfig>& out) {
  auto config = readObject(object, "target_config");
  if (!config) return config.error();
  if (*config == nullptr) return {};
  const auto& c = **config;
  TargetConfig decoded;
  if (Error err = firstError({json::ReadString(c, "target_type", decoded.TargetType),
                              json::ReadString(c, "target_host", decoded.TargetHost),
                              json::ReadInt64(c, "target_port", decoded.TargetPort),
                              json::ReadString(c, "allowed_hosts", decoded.AllowedHosts),
                              json::ReadString(c, "allowed_targets", decoded.AllowedTargets)})) {
    return err;
  }
  out = std::move(decoded);
  return {};
}

Error decodeTarget(const boost::json::object& object, PrepareSessionTarget& out) {
  auto target = readObject(object, "target");
  if (!target) return target.error();
  if (*target == nullptr) return {};
  const auto& t = **target;
  // Unlike the credentials, these fields are read straight into out, so on an error some of them
  // may already be set. The nested target_config is decoded last.
  return firstError({json::ReadString(t, "target_id", out.TargetID), json::ReadInt64(t, "port", out.Port),
                     json::ReadString(t, "proto", out.Proto), json::ReadString(t, "hostname", out.Hostname),
                     json::ReadString(t, "host", out.Host), json::ReadString(t, "type", out.Type),
                     decodeTargetConfig(t, out.TargetConfig)});
}

Error decodeAllowedTargets(const boost::json::object& object, std::vector<AllowedTarget>& out) {
  const auto* value = object.if_contains("allowed_targets");
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) {
    return Errorf("json: cannot unmarshal {} into field \"allowed_targets\" of type []AllowedTarget",
                  boost::json::to_string(value->kind()));
  }
  const auto& items = value->get_array();
  // Every item's kind is checked before any item is read, so one bad item fails the whole array
  // without touching out.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_null() && !items[i].is_object()) {
      return Errorf("json: cannot unmarshal {} into field \"allowed_targets\" of type AllowedTarget",
                    boost::json::to_string(items[i].kind()));
    }
  }
  // Ports are normalised only once the whole tunnel object has decoded.
  out.assign(items.size(), AllowedTarget{});
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Null items stay default-constructed, with an empty host. Their port is later looked up as
    // missing and fails with "port is required".
    if (items[i].is_null()) continue;
    if (Error err = json::ReadString(items[i].get_object(), "host", out[i].Host)) return err;
  }
  return {};
}

Result<PermanentTunnelSetup> decodeTunnelObject(const boost::json::object& t) {
  PermanentTunnelSetup setup;
  if (Error err = firstError(
          {json::ReadString(t, "tunnel_uuid", setup.TunnelUUID), json::ReadString(t, "name", setup.Name),
           json::ReadString(t, "org_id", setup.OrgID), json::ReadString(t, "source_agent_uuid", setup.SourceAgentUUID),
           json::ReadString(t, "destination_agent_uuid", setup.DestinationAgentUUID),
           json::ReadInt64(t, "local_port", setup.LocalPort), json::ReadString(t, "bind_address", setup.BindAddress),
           decodeAllowedTargets(t, setup.AllowedTargets), json::ReadString(t, "jump_proxy_uuid", setup.JumpProxyUUID),
           json::ReadString(t, "jump_proxy_url", setup.JumpProxyURL),
           json::ReadString(t, "jump_proxy_tunnel_url", setup.JumpProxyTunnelURL),
           json::ReadString(t, "jwt_token", setup.JWTToken), json::ReadString(t, "status", setup.Status)})) {
    return err;
  }
  return setup;
}

// The raw "tunnel" member of an object payload, unless it is absent or null.
std::optional<std::string_view> tunnelMember(std::string_view data) {
  std::string_view raw;
  if (!json::RawMember(data, "tunnel", raw) || raw == "null") return std::nullopt;
  return raw;
}

}  // namespace

Result<PrepareSessionPayload> DecodePrepareSession(std::string_view data) {
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  const auto& o = *object;
  PrepareSessionPayload p;
  if (Error err = firstError(
          {json::ReadString(o, "session_id", p.SessionID), json::ReadString(o, "protocol", p.Protocol),
           json::ReadString(o, "jump_proxy_url", p.JumpProxyURL),
           json::ReadString(o, "jump_proxy_tunnel_url", p.JumpProxyTunnelURL),
           json::ReadString(o, "tunnel_url", p.TunnelURL), json::ReadString(o, "jwt_token", p.JWTToken),
           json::ReadInt64(o, "ttl", p.TTL), json::ReadTime(o, "created_at", p.CreatedAt),
           json::ReadBool(o, "shell_mode", p.ShellMode), json::ReadInt64(o, "idle_timeout_secs", p.IdleTimeoutSecs),
           json::ReadString(o, "user_uuid", p.UserUuid), json::ReadString(o, "user_email", p.UserEmail),
           json::ReadString(o, "client_ip", p.ClientIP), decodeCredentials(o, p.ShellCredentials),
           decodeTarget(o, p.Target)})) {
    return err;
  }
  return p;
}

SessionTunnelRequest BuildSessionTunnelRequest(const PrepareSessionPayload& p) {
  SessionTunnelRequest r;
  r.SessionID = p.SessionID;
  // The target's own protocol wins over the payload-wide one: protocol "tcp" with target proto
  // "ssh" gives "ssh".
  r.Protocol = p.Target.Proto.empty() ? p.Protocol : p.Target.Proto;
  r.JumpProxyURL = p.JumpProxyURL;
  // The jump proxy tunnel URL is preferred, and the plain tunnel URL is the fallback when it is
  // empty.
  r.TunnelURL = p.JumpProxyTunnelURL.empty() ? p.TunnelURL : p.JumpProxyTunnelURL;
  r.JWTToken = p.JWTToken;
  r.TTL = p.TTL;
  r.CreatedAt = p.CreatedAt;
  r.ShellMode = p.ShellMode;
  r.ShellCredentials = p.ShellCredentials;
  r.IdleTimeoutSecs = p.IdleTimeoutSecs;
  r.UserUuid = p.UserUuid;
  r.UserEmail = p.UserEmail;
  r.ClientIP = p.ClientIP;
  const PrepareSessionTarget& t = p.Target;
  // A target is attached only when it names an ID or a non-zero port; a target object with only a
  // hostname leaves r.Target empty.
  if (!t.TargetID.empty() || t.Port != 0) {
    TargetInfo info{.TargetID = t.TargetID, .Port = t.Port, .TargetConfig = t.TargetConfig};
    const std::string& hostname = t.Hostname.empty() ? t.Host : t.Hostname;
    // When no target_config was sent, one is built from the flat fields, taking hostname before
    // host. For example, {port 22, host "db", type "ssh"} gives TargetConfig{"ssh", "db", 22}.
    // With neither name set, TargetConfig stays absent.
    if (!info.TargetConfig && !hostname.empty()) {
      info.TargetConfig = TargetConfig{.TargetType = t.Type, .TargetHost = hostname, .TargetPort = t.Port};
    }
    r.Target = std::move(info);
  }
  return r;
}

std::chrono::nanoseconds AgeOf(const Time& createdAt, const Time& now) {
  // A message without a creation time counts as zero age, which ClassifyAge reports as Fresh.
  if (createdAt.IsZero()) return std::chrono::nanoseconds(0);
  return now.Since(createdAt);
}

MessageAge ClassifyAge(std::chrono::nanoseconds age) {
  // Stale is tested first and both tests are strict, so an age exactly at a threshold falls into
  // the next younger class.
  if (age > kStaleMessageAge) return MessageAge::Stale;
  if (age > kDelayedMessageAge) return MessageAge::Delayed;
  return MessageAge::Fresh;
}

Result<std::string> NormalizeAllowedTargetPort(const boost::json::value* port) {
  if (port == nullptr) return Error::New("port is required");
  // Returns the port as text. int64 42 gives "42", and uint64 is printed the same way; string "
  // 443 " gives "443", and double 8080.0 gives "8080". A missing member, a null or a blank string
  // gives "port is required", 80.5 is rejected as non-integer, and booleans, arrays and objects
  // are unsupported.
  switch (port->kind()) {
    case boost::json::kind::null:
    case boost::json::kind::string: {
      const std::string_view text = port->is_null() ? std::string_view() : std::string_view(port->get_string());
      const std::string_view trimmed = Trim(text);
      if (trimmed.empty()) return Error::New("port is required");
      return std::string(trimmed);
    }
    case boost::json::kind::int64:
      return fmt::format("{}", port->get_int64());
    case boost::json::kind::uint64:
      return fmt::format("{}", port->get_uint64());
    case boost::json::kind::double_: {
      const double number = port->get_double();
      if (std::trunc(number) != number) return Error::New("port number must be an integer");
      // {:.0f} prints the integral double with no exponent or fraction.
      return fmt::format("{:.0f}", number);
    }
    default:
      return Errorf("unsupported port value: {}", boost::json::serialize(*port));
  }
}

Result<PermanentTunnelSetup> ParsePermanentTunnelSetup(std::string_view data) {
  auto envelope = json::ParseObject(data);
  if (!envelope) return Wrapf(envelope.error(), "decode setup envelope");
  boost::json::object tunnelObject;
  // A non-null "tunnel" member holds the tunnel fields, which must then form an object; otherwise
  // the envelope itself is read as the tunnel.
  if (auto raw = tunnelMember(data)) {
    auto inner = json::ParseObject(*raw);
    if (!inner) return Wrapf(inner.error(), "decode setup payload");
    tunnelObject = std::move(*inner);
  } else {
    tunnelObject = std::move(*envelope);
  }
  auto setup = decodeTunnelObject(tunnelObject);
  if (!setup) return Wrapf(setup.error(), "decode setup payload");

  // Ports are read here from the raw items by index, because decodeAllowedTargets sized
  // AllowedTargets to match the array; a non-empty list means targets exists and is an array.
  const auto* targets = tunnelObject.if_contains("allowed_targets");
  for (std::size_t i = 0; i < setup->AllowedTargets.size(); ++i) {
    const auto& item = targets->get_array()[i];
    const boost::json::value* port = item.is_object() ? item.get_object().if_contains("port") : nullptr;
    auto normalized = NormalizeAllowedTargetPort(port);
    if (!normalized) return Wrapf(normalized.error(), "invalid allowed target {} port", i);
    setup->AllowedTargets[i].Port = std::move(*normalized);
  }
  // An empty status becomes "active".
  if (setup->Status.empty()) setup->Status = "active";
  return setup;
}

// Never fails: an unparsable payload, or a top-level tunnel_uuid that cannot be read, gives an
// empty string. A non-empty tunnel_uuid inside a non-null "tunnel" member wins over the top-level
// one. If the inner member fails to parse or read, or its value is empty, the top-level value is
// returned.
std::string TunnelUUIDOfSetup(std::string_view data) {
  auto envelope = json::ParseObject(data);
  if (!envelope) return {};
  std::string topLevel;
  if (json::ReadString(*envelope, "tunnel_uuid", topLevel)) return {};
  const auto raw = tunnelMember(data);
  if (!raw) return topLevel;
  auto inner = json::ParseObject(*raw);
  std::string nested;
  if (inner && !json::ReadString(*inner, "tunnel_uuid", nested) && !nested.empty()) return nested;
  return topLevel;
}

// Only tunnel_uuid is read; other members are ignored.
Result<std::string> DecodePermanentTunnelClose(std::string_view data) {
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  std::string uuid;
  if (Error err = json::ReadString(*object, "tunnel_uuid", uuid)) return err;
  return uuid;
}

Result<EstablishPersistentTunnelPayload> DecodeEstablishPersistentTunnel(std::string_view data) {
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  EstablishPersistentTunnelPayload p;
  if (Error err = firstError({json::ReadString(*object, "agent_uuid", p.AgentUUID),
                              json::ReadString(*object, "jump_proxy_url", p.JumpProxyURL),
                              json::ReadString(*object, "jump_proxy_tunnel_url", p.JumpProxyTunnelURL),
                              json::ReadString(*object, "jwt_token", p.JWTToken)})) {
    return err;
  }
  return p;
}

Result<std::string> DecodeUpdatePersistentTunnelJWT(std::string_view data) {
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  std::string token;
  if (Error err = json::ReadString(*object, "jwt_token", token)) return err;
  return token;
}

}  // namespace corvane::tunnels
