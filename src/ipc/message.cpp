/*
 * Builds, decodes and encodes the Message envelope. NewMessage checks limits before stamping an id
 * and time. DecodeMessage keeps "data" as raw text. EncodeMessage writes the JSON by hand, so Data
 * goes into the output unchanged.
 */
#include "ipc/message.h"

#include "core/uuid.h"
#include "json/read.h"
#include "json/write.h"

namespace corvane::ipc {

Result<Message> NewMessage(std::string_view type, std::string_view source, std::string_view target,
                           const boost::json::value* payload, const Clock& clock) {
  // The name limits are checked before the payload is serialized; a 64-byte name passes and a
  // 65-byte one fails.
  if (type.size() > kMaxNameLength) return Errorf("message type too long: {} > {}", type.size(), kMaxNameLength);
  if (source.size() > kMaxNameLength) return Errorf("source too long: {} > {}", source.size(), kMaxNameLength);
  if (target.size() > kMaxNameLength) return Errorf("target too long: {} > {}", target.size(), kMaxNameLength);
  Message m;
  // A null payload leaves Data at its default "null".
  if (payload != nullptr) {
    auto data = json::Serialize(*payload);
    if (!data) return Wrapf(data.error(), "failed to encode data");
    if (data->size() > kMaxDataSize) return Errorf("data too large: {} > {}", data->size(), kMaxDataSize);
    m.Data = std::move(*data);
  }
  m.ID = NewUUIDv4();
  m.Type = type;
  m.Source = source;
  m.Target = target;
  m.Timestamp = clock.Now().WithOffset(0);
  return m;
}

Result<Message> DecodeMessage(std::string_view bytes) {
  auto object = json::ParseObject(bytes);
  if (!object) return object.error();
  Message m;
  // The initializer list runs every read before the loop checks any of them, and the first error
  // in key order is returned.
  for (auto err : {json::ReadString(*object, "id", m.ID), json::ReadString(*object, "type", m.Type),
                   json::ReadString(*object, "source", m.Source), json::ReadString(*object, "target", m.Target),
                   json::ReadTime(*object, "timestamp", m.Timestamp)}) {
    if (err) return err;
  }
  std::string_view data;
  // Data is cut from the original bytes, not the parsed object, so the payload keeps its exact
  // text; with no "data" key, Data stays empty.
  m.Data = json::RawMember(bytes, "data", data) ? data : std::string_view();
  if (m.Type.size() > kMaxNameLength) return Errorf("message type too long: {}", m.Type.size());
  if (m.Source.size() > kMaxNameLength) return Errorf("source too long: {}", m.Source.size());
  if (m.Target.size() > kMaxNameLength) return Errorf("target too long: {}", m.Target.size());
  if (m.Data.size() > kMaxDataSize) return Errorf("data too large: {}", m.Data.size());
  return m;
}

std::string EncodeMessage(const Message& message) {
  std::string out;
  out.reserve(128 + message.Data.size());
  out += "{\"id\":";
  json::AppendQuoted(out, message.ID);
  out += ",\"type\":";
  json::AppendQuoted(out, message.Type);
  out += ",\"source\":";
  json::AppendQuoted(out, message.Source);
  // An empty Target leaves the key out.
  if (!message.Target.empty()) {
    out += ",\"target\":";
    json::AppendQuoted(out, message.Target);
  }
  out += ",\"timestamp\":";
  json::AppendQuoted(out, FormatRFC3339Nano(message.Timestamp));
  out += ",\"data\":";
  // Data is inserted unquoted; an empty Data would break the JSON, so it is written as null.
  out += message.Data.empty() ? std::string_view("null") : std::string_view(message.Data);
  out += '}';
  return out;
}

}  // namespace corvane::ipc
