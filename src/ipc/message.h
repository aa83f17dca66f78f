#pragma once
// The envelope of every frame on the agent pipe.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace corvane::ipc {

// Longest type, source and target name, in bytes.
inline constexpr std::size_t kMaxNameLength = 64;
// Largest "data" payload, in bytes of JSON text.
inline constexpr std::size_t kMaxDataSize = 1048576;

struct Message {
  std::string ID;
  std::string Type;
  std::string Source;
  std::string Target;  // left out of the JSON when empty
  Time Timestamp;
  // The payload as raw JSON text: "null" when a message is built without one, empty when
  // a received message has no "data" key (its decoding then fails, unlike null's).
  std::string Data = "null";
};

// A new message with a fresh id and the current UTC time; payload null means no data.
Result<Message> NewMessage(std::string_view type, std::string_view source, std::string_view target,
                           const boost::json::value* payload, const Clock& clock = *DefaultClock());

// Decodes and checks one message (the limits of NewMessage, without the "> 64" part).
Result<Message> DecodeMessage(std::string_view bytes);

// The JSON object with keys in the order id, type, source, target, timestamp, data.
std::string EncodeMessage(const Message& message);

}  // namespace corvane::ipc
