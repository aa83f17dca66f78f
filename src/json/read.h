#pragma once
// Reading JSON messages field by field, with the leniency and strictness of Go's decoder:
// an absent key or a null leaves the output untouched, a value of the wrong JSON type
// is a decoding error that names the key.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace corvane::json {

// Parses text that must hold one JSON object. A JSON null gives an empty object (Go
// decodes null into a struct as "nothing to set"); any other kind of value is an error.
Result<boost::json::object> ParseObject(std::string_view text);

Error ReadString(const boost::json::object& object, std::string_view key, std::string& out);
Error ReadBool(const boost::json::object& object, std::string_view key, bool& out);
// Integers must be JSON integers in range: 1.5 or 1e3 are errors, as in Go.
Error ReadInt64(const boost::json::object& object, std::string_view key, int64_t& out);
Error ReadUint64(const boost::json::object& object, std::string_view key, uint64_t& out);
Error ReadDouble(const boost::json::object& object, std::string_view key, double& out);
// Every element must be a string.
Error ReadStringArray(const boost::json::object& object, std::string_view key, std::vector<std::string>& out);
// An RFC 3339 string (up to nine fraction digits).
Error ReadTime(const boost::json::object& object, std::string_view key, Time& out);

// The raw text of the member key of the JSON object in text (the last one when the key
// repeats), without surrounding white space: the bytes a Go json.RawMessage keeps.
// text must already be valid JSON (parse it first). Returns false when text is not an
// object or has no such member.
bool RawMember(std::string_view text, std::string_view key, std::string_view& out);

}  // namespace corvane::json
