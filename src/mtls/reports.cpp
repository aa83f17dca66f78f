/*
 * Adds the "component", "session_id" and "operation" tags to extra and sends the error to Sentry,
 * replacing any extra entries with those names; breadcrumbs go to Sentry under "session".
 */
#include "mtls/reports.h"

#include "sentry/sentry.h"

namespace corvane::mtls {

void ReportSessionError(const Error& err, std::string_view sessionID, std::string_view operation,
                        std::map<std::string, std::string> extra) {
  extra["component"] = "tunnels";
  extra["session_id"] = std::string(sessionID);
  extra["operation"] = std::string(operation);
  sentry::CaptureError(err, extra);
}

void SessionBreadcrumb(std::string_view message) { sentry::AddBreadcrumb("session", message, "info"); }

}  // namespace corvane::mtls
