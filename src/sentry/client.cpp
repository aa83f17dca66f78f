/*
 * Reports errors and performance transactions to a Sentry project. New validates the DSN and
 * sample rate and builds the sender. Captured errors and sent transactions become envelopes that
 * are queued on the transport, which Flush drains. Tags, contexts and breadcrumbs live in a scope
 * guarded by mu_ and copied for each event. Traces start here, inherit from a parent span, or
 * continue from incoming sentry-trace and baggage values, which carry the sampling decision and
 * context.
 */
#include "sentry/client.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdio>

#include "sentry/curl_sender.h"
#include "sentry/envelope.h"
#include "sentry/random.h"
#include "sentry/trace_headers.h"

namespace corvane::sentry {

namespace {

// ID sizes in bytes; as hex they come out as 32, 16 and 32 characters.
constexpr size_t kTraceIdBytes = 16;
constexpr size_t kSpanIdBytes = 8;
constexpr size_t kEventIdBytes = 16;

// When disabled this returns an empty function, and every caller tests it before formatting a
// line.
DebugLog makeDebugLog(bool enabled) {
  if (!enabled) return {};
  return [](std::string_view line) { fmt::print(stderr, "[Sentry] {}\n", line); };
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const Options& options) {
  auto dsn = ParseDSN(options.DSN);
  if (!dsn) return dsn.error();
  // A rate of 0 stands for unset and takes kDefaultTracesSampleRate.
  const double rate = options.TracesSampleRate == 0 ? kDefaultTracesSampleRate : options.TracesSampleRate;
  // The negated form also refuses NaN, for which both comparisons are false; 1.5 and -0.1 are
  // refused as well.
  if (!(rate >= 0 && rate <= 1)) return Errorf("invalid traces sample rate {}", options.TracesSampleRate);

  auto sender = CurlSender::New(EnvelopeURL(*dsn), AuthHeader(*dsn));
  if (!sender) return sender.error();

  Settings settings;
  settings.dsn = std::move(*dsn);
  settings.meta.release = options.Release;
  settings.meta.environment = options.Environment.empty() ? std::string(kDefaultEnvironment) : options.Environment;
  settings.meta.serverName = options.ServerName;
  settings.component = options.Component;
  settings.sampleRate = rate;
  settings.debug = options.Debug;
  return std::make_shared<Client>(std::move(settings), std::move(*sender), DefaultClock());
}

// These initialisers read settings_, clock_ and debug_, so those members must be declared, and
// therefore built, before the members that use them.
Client::Client(Settings settings, std::unique_ptr<Sender> sender, std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      debug_(makeDebugLog(settings_.debug)),
      transport_(std::move(sender), clock_, debug_) {
  // The endpoint without its key: the key never reaches a log.
  if (debug_) debug_(fmt::format("reporting to project {} at {}", settings_.dsn.projectId, settings_.dsn.host));
}

void Client::SetContext(std::string_view name, Scope::Context context) {
  std::lock_guard lock(mu_);
  scope_.SetContext(name, std::move(context));
}

void Client::SetTag(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  scope_.SetTag(key, value);
}

void Client::AddBreadcrumb(std::string_view category, std::string_view message, std::string_view level) {
  // The breadcrumb is built before the lock is taken, which keeps the critical section short.
  Breadcrumb crumb{clock_->Now(), std::string(category), std::string(message), std::string(level)};
  std::lock_guard lock(mu_);
  scope_.AddBreadcrumb(std::move(crumb));
}

// Event building runs on this copy without holding mu_, while other threads go on changing the
// scope.
Scope Client::scopeCopy() const {
  std::lock_guard lock(mu_);
  return scope_;
}

void Client::CaptureError(const Error& err, const std::map<std::string, std::string>& tags) {
  if (!err) return;
  Scope scope = scopeCopy();
  // Per-call tags override scope tags with the same key. The component tag is added only when
  // neither of them sets one.
  for (const auto& [key, value] : tags) scope.SetTag(key, value);
  if (!settings_.component.empty() && !scope.HasTag("component")) scope.SetTag("component", settings_.component);
  // Each call draws a new event ID, so capturing the same error twice sends two events.
  const std::string eventId = RandomHexID(kEventIdBytes);
  enqueue(eventId, {}, "event", BuildErrorEvent(settings_.meta, scope, err, eventId, clock_->Now()));
}

void Client::SendTransaction(TransactionData tx) {
  const std::string eventId = RandomHexID(kEventIdBytes);
  enqueue(eventId, tx.dsc, "transaction", BuildTransactionEvent(settings_.meta, scopeCopy(), tx, eventId));
}

void Client::enqueue(std::string_view eventId, const SamplingContext& dsc, std::string_view itemType,
                     const boost::json::object& payload) {
  // Each envelope holds a single item. Its type, "event" or "transaction", also picks the
  // transport's data category.
  std::string body = SerializeEnvelope(BuildEnvelopeHeader(eventId, clock_->Now(), dsc),
                                       {EnvelopeItem{std::string(itemType), boost::json::serialize(payload)}});
  transport_.Enqueue(DataCategory(itemType), std::move(body));
}

bool Client::Flush(std::chrono::milliseconds timeout) { return transport_.Flush(timeout); }

SpanPtr Client::newTransaction(std::string_view name, std::string_view operation, std::string traceId,
                               std::string parentSpanId, bool sampled, SamplingContext dsc) {
  auto tx = std::make_shared<detail::Transaction>();
  tx->name = name;
  tx->traceId = std::move(traceId);
  tx->rootSpanId = RandomHexID(kSpanIdBytes);
  tx->sampled = sampled;
  tx->dsc = std::move(dsc);
  tx->clock = clock_;
  // A weak reference, so a transaction does not keep the client alive. It needs the client to be
  // owned by a shared_ptr, which New ensures.
  tx->sink = weak_from_this();
  // Copied here because tx is moved into the span.
  std::string rootId = tx->rootSpanId;
  return std::make_shared<Span>(std::move(tx), std::move(rootId), std::move(parentSpanId), std::string(operation),
                                std::string(name));
}

SpanPtr Client::newTrace(std::string_view name, std::string_view operation) {
  std::string traceId = RandomHexID(kTraceIdBytes);
  // With a rate of 0.25, a draw of 0.2 is sampled and a draw of 0.3 is not.
  const bool sampled = RandomUnit() < settings_.sampleRate;
  // This process heads the trace, so it fixes the sampling context that travels with it.
  SamplingContext dsc{{"trace_id", traceId}, {"public_key", settings_.dsn.publicKey}};
  if (!settings_.meta.release.empty()) dsc.emplace_back("release", settings_.meta.release);
  dsc.emplace_back("environment", settings_.meta.environment);
  dsc.emplace_back("transaction", std::string(name));
  // "{}" prints the shortest form: 0.25 gives "0.25" and 1 gives "1".
  dsc.emplace_back("sample_rate", fmt::format("{}", settings_.sampleRate));
  dsc.emplace_back("sampled", sampled ? "true" : "false");
  return newTransaction(name, operation, std::move(traceId), {}, sampled, std::move(dsc));
}

SpanPtr Client::StartTransaction(const SpanPtr& parent, std::string_view name, std::string_view operation) {
  // A null or inert parent starts a new trace, so callers need not check the parent first.
  if (!parent || parent->IsInert()) return newTrace(name, operation);
  const auto& tx = parent->Transaction();
  // The new transaction shares the parent's trace ID, sampling decision and context, and has the
  // parent span as its parent.
  return newTransaction(name, operation, tx->traceId, parent->SpanID(), tx->sampled, tx->dsc);
}

SpanPtr Client::StartChild(const SpanPtr& parent, std::string_view operation, std::string_view description) {
  // Without a usable parent, the description becomes the name of the new trace.
  if (!parent || parent->IsInert()) return newTrace(description, operation);
  return std::make_shared<Span>(parent->Transaction(), RandomHexID(kSpanIdBytes), parent->SpanID(),
                                std::string(operation), std::string(description));
}

SpanPtr Client::ContinueTrace(std::string_view name, std::string_view operation, std::string_view sentryTrace,
                              std::string_view baggage) {
  // With no incoming header, this process becomes the head of a new trace.
  if (sentryTrace.empty()) return newTrace(name, operation);
  auto parent = ParseSentryTrace(sentryTrace);
  if (!parent) {
    if (debug_) debug_("ignoring a malformed sentry-trace value");
    return newTrace(name, operation);
  }
  // A sampled flag in the header decides; without one, this process draws with its own rate.
  const bool sampled = parent->sampled.value_or(RandomUnit() < settings_.sampleRate);
  // The head of the trace fixed the sampling context; without one it stays empty.
  return newTransaction(name, operation, std::move(parent->traceId), std::move(parent->parentSpanId), sampled,
                        ParseBaggage(baggage));
}

}  // namespace corvane::sentry
