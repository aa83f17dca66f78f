/*
 * Writes the envelope header line, then for each item its header line, its payload and a newline.
 */
#include "sentry/envelope.h"

#include <boost/json/serialize.hpp>

namespace corvane::sentry {

std::string SerializeEnvelope(const boost::json::object& header, const std::vector<EnvelopeItem>& items) {
  std::string out = boost::json::serialize(header);
  out.push_back('\n');
  for (const EnvelopeItem& item : items) {
    // The length is the payload's byte count, so the payload itself may contain newlines.
    const boost::json::object itemHeader{{"type", item.type}, {"length", item.payload.size()}};
    out += boost::json::serialize(itemHeader);
    out.push_back('\n');
    out += item.payload;
    out.push_back('\n');
  }
  return out;
}

}  // namespace corvane::sentry
