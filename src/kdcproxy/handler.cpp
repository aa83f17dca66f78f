/*
 * Answers one KKDCP request body. It decodes the KDC-PROXY-MESSAGE, strips an optional TCP length
 * prefix and checks the target realm. It then finds the realm's KDC through the shared KdcLocator
 * and forwards the Kerberos message with ForwardToKdc. A failure ends in a short plain-text error:
 * 400 for a bad request, 502 for resolution or KDC failure, and 500 for encoding. The constructor
 * fills unset options with defaults, and the locator's cache uses the same time source.
 */
#include "kdcproxy/handler.h"

#include <cstdlib>

#include "core/format.h"
#include "core/standard_log.h"
#include "kdcproxy/kdc_exchange.h"
#include "kdcproxy/message.h"
#include "kdcproxy/realm.h"

namespace corvane::kdcproxy {

namespace {

// The body gets a trailing newline, so "empty kerb-message" becomes "empty kerb-message\n".
HttpReply plainError(unsigned status, std::string_view message) {
  return HttpReply{.status = status, .contentType = "text/plain; charset=utf-8", .body = std::string(message) + "\n"};
}

}  // namespace

// time_ is initialised before the locator is built, so the cache below can use it.
Handler::Handler(Options options)
    : time_(options.time ? options.time : DefaultTimeSource()),
      log_(options.log ? std::move(options.log) : LogLine([](std::string_view line) { StandardLog(line); })) {
  locator_ = std::make_shared<KdcLocator>(KdcLocator::Options{
      .dns = options.dns ? std::move(options.dns) : NewAresDnsClient({}),
      .cache = std::make_shared<KdcCache>(time_),
      .log = log_,
      .resolver = std::move(options.KDCResolver),
  });
}

std::shared_ptr<Handler> Handler::FromEnvironment() {
  DnsSettings settings;
  // When the variable is unset, servers stays empty, and c-ares uses the system's configuration.
  if (const char* servers = std::getenv(kDnsServersEnv); servers != nullptr) settings.servers = servers;
  return std::make_shared<Handler>(Options{.dns = NewAresDnsClient(std::move(settings))});
}

Awaitable<HttpReply> Handler::ServeKdcProxyRequest(CancelScopePtr cancel, std::string body) const {
  // Bytes after the structure are ignored, as KKDCP clients may pad the body.
  auto decoded = DecodeKdcProxyMessagePrefix(body);
  if (!decoded.ok()) {
    log_(fmt::format("[KKDCP] Failed to decode KDC_PROXY_MESSAGE: {}", decoded.error()));
    co_return plainError(400, "invalid KDC_PROXY_MESSAGE");
  }
  KdcProxyMessage& request = decoded->message;
  // The reply is framed the way the request was.
  const std::optional<std::string_view> unframed = WithoutTcpLengthPrefix(request.KerbMessage);
  // With a prefix present, only the bare message is forwarded, because exchange adds its own
  // length prefix.
  std::string message(unframed.value_or(request.KerbMessage));
  if (message.empty()) co_return plainError(400, "empty kerb-message");
  // A missing target domain becomes the empty string and goes through the same check as any other.
  const std::string realm = request.TargetDomain.value_or("");
  if (!IsValidDomain(realm)) {
    log_(fmt::format("[KKDCP] Rejected invalid target domain: {}", Quote(realm)));
    co_return plainError(400, "invalid target domain");
  }

  // The request's cancel scope covers both resolution and the KDC exchange.
  auto resolving = locator_->Resolve(cancel, realm);
  auto kdc = co_await std::move(resolving);
  if (!kdc.ok()) {
    log_(fmt::format("[KKDCP] Failed to resolve KDC for domain {}: {}", Quote(realm), kdc.error()));
    co_return plainError(502, "KDC resolution failed");
  }
  const std::string address = JoinHostPort(kdc->host, kdc->port);
  log_(fmt::format("[KKDCP] Forwarding Kerberos request for domain {} to KDC {} ({} bytes)", Quote(realm), address,
                   request.KerbMessage.size()));

  auto forwarding = ForwardToKdc(cancel, kdc->host, kdc->port, std::move(message), time_);
  auto reply = co_await std::move(forwarding);
  if (!reply.ok()) {
    log_(fmt::format("[KKDCP] Failed to forward to KDC {}: {}", address, reply.error()));
    co_return plainError(502, "KDC communication failed");
  }

  // A request that came with a four-byte prefix gets a reply with a prefix recomputed for the
  // reply's length; an unprefixed request gets the bare reply.
  std::string kerbReply = unframed ? WithTcpLengthPrefix(*reply) : std::move(*reply);
  auto encoded = EncodeKdcProxyMessage(KdcProxyMessage{.KerbMessage = std::move(kerbReply)});
  if (!encoded.ok()) {
    log_(fmt::format("[KKDCP] Failed to marshal response: {}", encoded.error()));
    co_return plainError(500, "internal error");
  }
  co_return HttpReply{.status = 200, .contentType = "application/kerberos", .body = std::move(*encoded)};
}

}  // namespace corvane::kdcproxy
