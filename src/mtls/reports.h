#pragma once
// Error reports and breadcrumbs of a session's tunnel setup.

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::mtls {

// Reports err with the tags every session report carries ("component", "session_id",
// "operation") plus any extra ones.
void ReportSessionError(const Error& err, std::string_view sessionID, std::string_view operation,
                        std::map<std::string, std::string> extra = {});

// A "session" breadcrumb at level "info".
void SessionBreadcrumb(std::string_view message);

}  // namespace corvane::mtls
