#pragma once
// The JSON documents the service accepts: error events, transactions, and the header of the
// envelope that carries them. Pure builders: ids and times come in as arguments.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "sentry/scope.h"
#include "sentry/trace_headers.h"
#include "sentry/transaction.h"

namespace corvane::sentry {

// Per-client attributes of every event.
struct EventMeta {
  std::string release;
  std::string environment;
  std::string serverName;
};

// Times in events: RFC 3339 in UTC with the fraction of a second.
std::string EventTimestamp(const Time& t);

// An "error" level event: the scope's tags, contexts and breadcrumbs, and one exception entry
// per layer of err's wrapping chain, innermost first (the service shows the last as the
// error itself).
boost::json::object BuildErrorEvent(const EventMeta& meta, const Scope& scope, const Error& err,
                                    std::string_view eventId, const Time& timestamp);

// A "transaction" event: the root span as the trace context, the children as "spans"; the
// scope's tags overlaid with the root span's tags.
boost::json::object BuildTransactionEvent(const EventMeta& meta, const Scope& scope, const TransactionData& tx,
                                          std::string_view eventId);

// The envelope header: event id, send time, the client, and the dynamic sampling context as
// "trace" when there is one.
boost::json::object BuildEnvelopeHeader(std::string_view eventId, const Time& sentAt, const SamplingContext& dsc);

}  // namespace corvane::sentry
