// Fuzz target: a JSON message read as the system reads its messages. Checks:
// - an object that parses serialises, and its serialisation parses to the same object
//   (doubles to within the reader's precision);
// - every member's raw text is found and parses to the member's value;
// - each typed reader accepts exactly the JSON types it is for (and null), gives the
//   value as it stands, and leaves its output alone when it fails or has nothing to read.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json/read.h"
#include "json/write.h"

namespace {

using namespace corvane;
using fuzz::Check;

bool finiteNumbers(const boost::json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (!finiteNumbers(element)) return false;
    }
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (!finiteNumbers(member.value())) return false;
    }
  }
  return true;
}

double asDouble(const boost::json::value& number) {
  if (number.is_double()) return number.get_double();
  return number.is_int64() ? static_cast<double>(number.get_int64()) : static_cast<double>(number.get_uint64());
}

// Equal values, except for numbers written from doubles: Go's form writes 1.0 as 1,
// which reads back as an integer, and Boost.JSON 1.81 reads decimal text only to within
// a few units in the last place, so the text a double prints to can read back as a
// neighbour.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (!a.is_number() || !b.is_number()) return false;
    const double x = asDouble(a);
    const double y = asDouble(b);
    return x == y || (std::isnan(x) && std::isnan(y)) ||
           std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* array = a.if_array()) {
    const auto& other = b.get_array();
    if (array->size() != other.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!sameValue((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* object = a.if_object()) {
    const auto& other = b.get_object();
    if (object->size() != other.size()) return false;
    for (const auto& member : *object) {
      const auto* match = other.if_contains(member.key());
      if (match == nullptr || !sameValue(member.value(), *match)) return false;
    }
    return true;
  }
  return a == b;
}

bool isInteger(const boost::json::value& value) { return value.is_int64() || value.is_uint64(); }

// The typed readers on one member whose value is value (null when absent).
void checkReaders(const boost::json::object& object, std::string_view key, const boost::json::value& value) {
  const bool nothing = value.is_null();

  std::string text = "untouched";
  const Error stringError = json::ReadString(object, key, text);
  Check(!stringError == (nothing || value.is_string()), "ReadString accepts the wrong types");
  Check(text == (!nothing && value.is_string() ? std::string(value.get_string()) : std::string("untouched")),
        "ReadString's output is not the member's string or untouched");

  bool flag = true;
  const Error boolError = json::ReadBool(object, key, flag);
  Check(!boolError == (nothing || value.is_bool()), "ReadBool accepts the wrong types");
  Check(flag == (!nothing && value.is_bool() ? value.get_bool() : true), "ReadBool's output is wrong");

  int64_t signedNumber = 7;
  if (!json::ReadInt64(object, key, signedNumber)) {
    Check(nothing || isInteger(value), "ReadInt64 accepted a value that is not an integer");
    if (!nothing) {
      Check(value.is_int64() ? value.get_int64() == signedNumber
                             : value.get_uint64() == static_cast<uint64_t>(signedNumber) && signedNumber >= 0,
            "ReadInt64 changed the number");
    }
  } else {
    Check(signedNumber == 7, "a failed ReadInt64 changed its output");
  }

  uint64_t unsignedNumber = 7;
  if (!json::ReadUint64(object, key, unsignedNumber)) {
    Check(nothing || isInteger(value), "ReadUint64 accepted a value that is not an integer");
    if (!nothing) {
      Check(value.is_uint64() ? value.get_uint64() == unsignedNumber
                              : value.get_int64() >= 0 && static_cast<uint64_t>(value.get_int64()) == unsignedNumber,
            "ReadUint64 changed the number");
    }
  } else {
    Check(unsignedNumber == 7, "a failed ReadUint64 changed its output");
  }

  double real = 0.5;
  if (!json::ReadDouble(object, key, real)) {
    Check(nothing || (value.is_number() && std::isfinite(asDouble(value)) && real == asDouble(value)),
          "ReadDouble accepted a value that is not a finite number, or changed it");
  } else {
    Check(real == 0.5, "a failed ReadDouble changed its output");
  }

  std::vector<std::string> strings{"untouched"};
  if (!json::ReadStringArray(object, key, strings)) {
    Check(nothing || value.is_array(), "ReadStringArray accepted a value that is not an array");
    if (!nothing) {
      const auto& array = value.get_array();
      Check(strings.size() == array.size(), "ReadStringArray's output has the wrong length");
      for (std::size_t i = 0; i < array.size(); ++i) {
        Check(array[i].is_string() && strings[i] == std::string_view(array[i].get_string()),
              "ReadStringArray's output differs from the array");
      }
    }
  } else {
    Check(strings.size() == 1 && strings[0] == "untouched", "a failed ReadStringArray changed its output");
  }

  Time time;
  const Time before = time;
  if (json::ReadTime(object, key, time)) Check(time == before, "a failed ReadTime changed its output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto object = json::ParseObject(text);
  if (!object.ok()) return 0;

  const boost::json::value whole(*object);
  auto serialised = json::Serialize(whole);
  Check(serialised.ok() || !finiteNumbers(whole), "an object of finite numbers does not serialise");
  if (serialised.ok()) {
    auto again = json::ParseObject(*serialised);
    Check(again.ok() && sameValue(boost::json::value(*again), whole),
          "a serialised object does not parse back to itself");
  }

  for (const auto& member : *object) {
    std::string_view raw;
    Check(json::RawMember(text, member.key(), raw), "a member's raw text is not found");
    boost::system::error_code ec;
    const auto value = boost::json::parse(raw, ec);
    Check(!ec && sameValue(value, member.value()), "a member's raw text is not its value");
    checkReaders(*object, member.key(), member.value());
  }
  // A key no member has: every reader leaves its output alone.
  std::string absent = "absent";
  while (object->contains(absent)) absent += '_';
  checkReaders(*object, absent, boost::json::value());
  return 0;
}
