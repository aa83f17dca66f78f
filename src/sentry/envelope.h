#pragma once
// The upload format: a JSON header line, then per item a JSON item header line with the
// payload's type and exact byte length, the payload, and a newline.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace corvane::sentry {

struct EnvelopeItem {
  std::string type;  // "event", "transaction"
  std::string payload;
};

std::string SerializeEnvelope(const boost::json::object& header, const std::vector<EnvelopeItem>& items);

}  // namespace corvane::sentry
