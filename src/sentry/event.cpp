/*
 * Builds the JSON objects sent to the service from a scope, event metadata and span data. Both
 * event builders start with addCommon and end with the same sdk block, and most optional fields
 * are left out when empty. Every time passes through EventTimestamp, so all times in an upload are
 * in UTC.
 */
#include "sentry/event.h"

#include <boost/json/array.hpp>
#include <vector>

#include "sentry/dsn.h"

namespace corvane::sentry {

namespace json = boost::json;

namespace {

json::object stringMap(const auto& map) {
  json::object out;
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

json::object sdkInfo() { return {{"name", kClientName}, {"version", kClientVersion}}; }

void addCommon(json::object& event, const EventMeta& meta, std::string_view eventId) {
  event["event_id"] = eventId;
  event["platform"] = "native";
  // release and server_name are left out when empty, but environment is always written, even when
  // empty.
  if (!meta.release.empty()) event["release"] = meta.release;
  event["environment"] = meta.environment;
  if (!meta.serverName.empty()) event["server_name"] = meta.serverName;
}

json::object contexts(const Scope& scope) {
  json::object out;
  for (const auto& [name, context] : scope.Contexts()) out[name] = stringMap(context);
  return out;
}

json::object traceContext(const SpanData& span) {
  json::object trace{{"type", "trace"}, {"trace_id", span.traceId}, {"span_id", span.spanId}};
  // A root span with no parent gets no parent_span_id in the trace context.
  if (!span.parentSpanId.empty()) trace["parent_span_id"] = span.parentSpanId;
  trace["op"] = span.op;
  if (!span.status.empty()) trace["status"] = span.status;
  return trace;
}

json::object spanJSON(const SpanData& span) {
  // Unlike the trace context, a child span always carries parent_span_id and description, even
  // when they are empty.
  json::object out{{"trace_id", span.traceId},
                   {"span_id", span.spanId},
                   {"parent_span_id", span.parentSpanId},
                   {"op", span.op},
                   {"description", span.description}};
  if (!span.status.empty()) out["status"] = span.status;
  if (!span.tags.empty()) out["tags"] = stringMap(span.tags);
  out["start_timestamp"] = EventTimestamp(span.start);
  out["timestamp"] = EventTimestamp(span.end);
  return out;
}

}  // namespace

std::string EventTimestamp(const Time& t) { return FormatRFC3339Nano(t.WithOffset(0)); }

json::object BuildErrorEvent(const EventMeta& meta, const Scope& scope, const Error& err, std::string_view eventId,
                             const Time& timestamp) {
  json::object event;
  addCommon(event, meta, eventId);
  event["timestamp"] = EventTimestamp(timestamp);
  event["level"] = "error";
  if (!scope.Tags().empty()) event["tags"] = stringMap(scope.Tags());
  if (!scope.Contexts().empty()) event["contexts"] = contexts(scope);

  if (!scope.Breadcrumbs().empty()) {
    json::array crumbs;
    for (const Breadcrumb& b : scope.Breadcrumbs()) {
      crumbs.push_back(json::object{{"timestamp", EventTimestamp(b.timestamp)},
                                    {"type", "default"},
                                    {"category", b.category},
                                    {"message", b.message},
                                    {"level", b.level}});
    }
    event["breadcrumbs"] = json::object{{"values", std::move(crumbs)}};
  }

  std::vector<Error> layers;
  // Layers are collected outermost first and then reversed: error A wrapping B wrapping C gives
  // exception values C, B, A.
  for (Error layer = err; layer; layer = layer.Unwrap()) layers.push_back(layer);
  json::array values;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    values.push_back(json::object{{"type", "Error"}, {"value", it->Text()}});
  }
  event["exception"] = json::object{{"values", std::move(values)}};
  event["sdk"] = sdkInfo();
  return event;
}

json::object BuildTransactionEvent(const EventMeta& meta, const Scope& scope, const TransactionData& tx,
                                   std::string_view eventId) {
  json::object event{{"type", "transaction"}};
  addCommon(event, meta, eventId);
  event["transaction"] = tx.name;
  event["transaction_info"] = json::object{{"source", "custom"}};
  event["start_timestamp"] = EventTimestamp(tx.root.start);
  event["timestamp"] = EventTimestamp(tx.root.end);

  json::object tags = stringMap(scope.Tags());
  // Root span tags overwrite scope tags that have the same key: scope env=a and span env=b give
  // env=b.
  for (const auto& [key, value] : tx.root.tags) tags[key] = value;
  if (!tags.empty()) event["tags"] = std::move(tags);

  // contexts is always present, because the trace context is always added.
  json::object ctx = contexts(scope);
  ctx["trace"] = traceContext(tx.root);
  event["contexts"] = std::move(ctx);

  json::array spans;
  for (const SpanData& child : tx.children) spans.push_back(spanJSON(child));
  // spans is written even when the transaction has no children.
  event["spans"] = std::move(spans);
  event["sdk"] = sdkInfo();
  return event;
}

json::object BuildEnvelopeHeader(std::string_view eventId, const Time& sentAt, const SamplingContext& dsc) {
  json::object header{{"event_id", eventId}, {"sent_at", EventTimestamp(sentAt)}, {"sdk", sdkInfo()}};
  // The dynamic sampling context goes in as a flat object of strings.
  if (!dsc.empty()) header["trace"] = stringMap(dsc);
  return header;
}

}  // namespace corvane::sentry
