#pragma once
// Writing JSON the way every message of the system is shaped.
//
// Objects keep their keys in insertion order (boost::json::object does), so a message
// is built by adding its keys in the order they must appear. PutOmitEmpty gives the
// "left out when empty" rule. Serialize writes compact JSON whose strings are escaped as
// Go's encoding/json escapes them (minus the HTML escapes): invalid UTF-8 becomes
// U+FFFD and U+2028/U+2029 are escaped, so the output is always valid JSON.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::json {

// True for the values that "left out when empty" leaves out: null, false, 0, "", [] and {}.
bool IsEmpty(const boost::json::value& value);

// Adds key with value unless the value IsEmpty.
void PutOmitEmpty(boost::json::object& object, std::string_view key, boost::json::value value);

// Compact JSON text of value. Fails only for a non-finite number.
Result<std::string> Serialize(const boost::json::value& value);

// Appends text as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace corvane::json
