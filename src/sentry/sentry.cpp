/*
 * Routes the package's free functions to one process-wide client held in a shared_ptr under a
 * mutex. Each call copies the pointer out under the lock and then works on that copy without the
 * lock, so a concurrent Init or Shutdown cannot destroy the client in the middle of a call. With
 * no client, every entry point returns early, the Start* functions hand out inert spans and Flush
 * reports success.
 */
#include "sentry/sentry.h"

#include <cstdlib>
#include <mutex>

#include "sentry/client.h"

namespace corvane::sentry {

namespace {

constexpr std::string_view kHTTPOperation = "http.client";
constexpr std::string_view kSubprocessOperation = "subprocess.init";

std::mutex gMu;
std::shared_ptr<Client> gClient;

// Returning a copy keeps the client alive for this caller even if replace swaps it out straight
// afterwards.
std::shared_ptr<Client> current() {
  std::lock_guard lock(gMu);
  return gClient;
}

void replace(std::shared_ptr<Client> next) {
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(gMu);
    // Only the swap happens under gMu, and previous is released after the lock scope ends, so
    // other threads' current() calls are not held up by the old client's teardown.
    previous = std::exchange(gClient, std::move(next));
  }
  // The previous client's upload thread is joined here, outside the lock.
}

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to an empty value both give an empty view, so callers treat them
  // alike.
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// A default-constructed Span has no transaction, so IsInert is true and all of its operations
// return early.
SpanPtr inert() { return std::make_shared<Span>(); }

}  // namespace

Error Init(const Options& options) {
  // An empty DSN is not an error: it tears down any earlier client and leaves reporting off.
  if (options.DSN.empty()) {
    replace(nullptr);
    return {};
  }
  auto client = Client::New(options);
  if (!client) {
    // A failed Client::New also drops the previous client, so a bad reconfiguration never leaves
    // the old one running.
    replace(nullptr);
    return Error::Wrap("sentry init", client.error());
  }
  replace(std::move(*client));
  return {};
}

void Shutdown() { replace(nullptr); }

void SetSystemContext(std::string_view os, std::string_view arch, std::string_view agentUUID) {
  const auto client = current();
  if (!client) return;
  Scope::Context machine{{"os", std::string(os)}, {"arch", std::string(arch)}};
  if (!agentUUID.empty()) machine.emplace("corvane_uuid", agentUUID);
  client->SetContext("machine", std::move(machine));
}

void SetTag(std::string_view key, std::string_view value) {
  if (const auto client = current()) client->SetTag(key, value);
}

void CaptureError(const Error& err, const std::map<std::string, std::string>& tags) {
  if (const auto client = current()) client->CaptureError(err, tags);
}

void AddBreadcrumb(std::string_view category, std::string_view message, std::string_view level) {
  if (const auto client = current()) client->AddBreadcrumb(category, message, level);
}

SpanPtr StartTransaction(const SpanPtr& parent, std::string_view name, std::string_view operation) {
  const auto client = current();
  return client ? client->StartTransaction(parent, name, operation) : inert();
}

SpanPtr StartHTTPSpan(const SpanPtr& parent, std::string_view method, std::string_view path) {
  const auto client = current();
  if (!client) return inert();
  // For example, method "GET" and path "/v1/jobs" give the description "GET /v1/jobs".
  return client->StartChild(parent, kHTTPOperation, std::string(method) + " " + std::string(path));
}

SpanPtr StartSubprocessTransaction(std::string_view name) {
  const auto client = current();
  if (!client) return inert();
  // Both variables are read at call time; an unset SENTRY_BAGGAGE is passed on as an empty string.
  return client->ContinueTrace(name, kSubprocessOperation, env("SENTRY_TRACE"), env("SENTRY_BAGGAGE"));
}

std::vector<std::pair<std::string, std::string>> PropagateTraceHeader(const SpanPtr& span) {
  // A span started before Shutdown still holds its transaction, so the client is checked as well,
  // which means no headers go out once reporting is off.
  if (!span || span->IsInert() || !current()) return {};
  std::vector<std::pair<std::string, std::string>> headers{{"sentry-trace", span->TraceHeader()}};
  if (std::string baggage = span->Baggage(); !baggage.empty()) headers.emplace_back("baggage", std::move(baggage));
  return headers;
}

bool Flush(std::chrono::milliseconds timeout) {
  const auto client = current();
  return client ? client->Flush(timeout) : true;
}

std::string DefaultDSN() {
  const std::string_view fromEnv = env("CORVANE_SENTRY_DSN");
  // A CORVANE_SENTRY_DSN that is set but empty falls back to the compiled-in DSN, the same as an
  // unset one.
  return fromEnv.empty() ? std::string(CORVANE_BUILD_SENTRY_DSN) : std::string(fromEnv);
}

}  // namespace corvane::sentry
