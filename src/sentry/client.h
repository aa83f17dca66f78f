#pragma once
// The configured client behind the process-wide functions: the shared scope, the tracer
// that starts spans, and the transport that uploads. Separate from the global so several
// clients can live one after another in one process.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "sentry/dsn.h"
#include "sentry/event.h"
#include "sentry/scope.h"
#include "sentry/sentry.h"
#include "sentry/transaction.h"
#include "sentry/transport.h"

namespace corvane::sentry {

inline constexpr double kDefaultTracesSampleRate = 0.1;
inline constexpr std::string_view kDefaultEnvironment = "production";

class Client final : public TransactionSink, public std::enable_shared_from_this<Client> {
 public:
  struct Settings {
    Dsn dsn;
    EventMeta meta;
    std::string component;
    double sampleRate = kDefaultTracesSampleRate;
    bool debug = false;
  };

  // Validates options (a non-empty DSN) and uploads with libcurl.
  static Result<std::shared_ptr<Client>> New(const Options& options);
  Client(Settings settings, std::unique_ptr<Sender> sender, std::shared_ptr<const Clock> clock);

  void SetContext(std::string_view name, Scope::Context context);
  void SetTag(std::string_view key, std::string_view value);
  void AddBreadcrumb(std::string_view category, std::string_view message, std::string_view level);
  void CaptureError(const Error& err, const std::map<std::string, std::string>& tags);

  SpanPtr StartTransaction(const SpanPtr& parent, std::string_view name, std::string_view operation);
  SpanPtr StartChild(const SpanPtr& parent, std::string_view operation, std::string_view description);
  // A transaction continuing the trace named by a "sentry-trace" value and its baggage; a
  // new trace when sentryTrace is empty or malformed.
  SpanPtr ContinueTrace(std::string_view name, std::string_view operation, std::string_view sentryTrace,
                        std::string_view baggage);

  void SendTransaction(TransactionData tx) override;
  bool Flush(std::chrono::milliseconds timeout);

 private:
  SpanPtr newTransaction(std::string_view name, std::string_view operation, std::string traceId,
                         std::string parentSpanId, bool sampled, SamplingContext dsc);
  SpanPtr newTrace(std::string_view name, std::string_view operation);
  Scope scopeCopy() const;
  void enqueue(std::string_view eventId, const SamplingContext& dsc, std::string_view itemType,
               const boost::json::object& payload);

  const Settings settings_;
  const std::shared_ptr<const Clock> clock_;
  const DebugLog debug_;
  mutable std::mutex mu_;
  Scope scope_;
  Transport transport_;
};

}  // namespace corvane::sentry
