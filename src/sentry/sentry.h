#pragma once
// Error reports and performance traces for a Sentry-compatible service.
//
// One process-wide client, set up by Init. With an empty DSN reporting is off and every
// operation is a no-op: nothing is queued or sent, the Start* functions return inert spans
// and PropagateTraceHeader returns no headers. All functions may be called from any thread.
//
// A SpanPtr stands for "the span of the current context": a null SpanPtr means there is
// none. Start* never return null, so callers may always call span->Finish().

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sentry/span.h"

namespace corvane::sentry {

struct Options {
  std::string DSN;          // empty: reporting off
  std::string Environment;  // "production" when empty
  std::string Release;
  std::string ServerName;
  std::string Component;        // the "component" tag of every error report that has none
  double TracesSampleRate = 0;  // share of transactions kept, 0 to 1; 0 means 0.1
  bool Debug = false;           // the client's own diagnostics on standard error
};

// Replaces the process-wide client. Fails with "sentry init: <cause>" on a malformed DSN or
// sample rate, and reporting is then off.
Error Init(const Options& options);
// Turns reporting off: what is still queued is discarded and the upload thread ends. Init
// may be called again afterwards (tests use this to run several clients in one process).
// Call Flush first to deliver pending reports.
void Shutdown();

// The "machine" context of the process-wide scope: "os", "arch" and, when not empty,
// "corvane_uuid".
void SetSystemContext(std::string_view os, std::string_view arch, std::string_view agentUUID);
void SetTag(std::string_view key, std::string_view value);
// Reports err (nothing for an empty error) with the process-wide scope plus tags; the tags
// belong to this report only.
void CaptureError(const corvane::Error& err, const std::map<std::string, std::string>& tags = {});
void AddBreadcrumb(std::string_view category, std::string_view message, std::string_view level);

using SpanPtr = std::shared_ptr<Span>;

// A new transaction. With a parent it joins the parent's trace (same trace id, the parent
// span as its parent, the parent's sampling decision and sampling context).
SpanPtr StartTransaction(const SpanPtr& parent, std::string_view name, std::string_view operation);
// An outgoing HTTP call described as "<method> <path>": a child of parent with the operation
// "http.client", or, without a parent, a new transaction of that name and operation.
SpanPtr StartHTTPSpan(const SpanPtr& parent, std::string_view method, std::string_view path);
// The transaction name with the operation "subprocess.init", continuing the parent process's
// trace from SENTRY_TRACE and SENTRY_BAGGAGE when SENTRY_TRACE holds a valid value.
SpanPtr StartSubprocessTransaction(std::string_view name);

// The headers that carry span's trace to the next service: "sentry-trace" and, when the
// sampling context is not empty, "baggage". None for a null or inert span or with reporting off.
std::vector<std::pair<std::string, std::string>> PropagateTraceHeader(const SpanPtr& span);

// Waits up to timeout for queued reports to be delivered; true when all were handed to the
// service (always true with reporting off).
bool Flush(std::chrono::milliseconds timeout);

// CORVANE_SENTRY_DSN from the environment when set and not empty, else the DSN compiled in.
std::string DefaultDSN();

}  // namespace corvane::sentry
