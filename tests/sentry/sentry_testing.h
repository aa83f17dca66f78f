#pragma once
// Helpers of the error-reporting tests: a settable clock and an envelope reader that checks
// every item's declared length against its bytes.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace corvane::sentry::testing {

// How long a test waits for what should come at once: generous, only a hang reaches it.
constexpr std::chrono::seconds kBound{10};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1714979289, 123000000)) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ = Time::FromUnix(now_.UnixSeconds() + d.count(), now_.Nanos());
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

struct ParsedItem {
  boost::json::object header;
  boost::json::object payload;
};

struct ParsedEnvelope {
  boost::json::object header;
  std::vector<ParsedItem> items;
};

// Adds a test failure and returns what could be read when body is not a well-formed envelope
// of JSON items.
inline ParsedEnvelope ParseEnvelope(std::string_view body) {
  ParsedEnvelope out;
  auto takeLine = [&body]() {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    return line;
  };
  boost::system::error_code ec;
  out.header = boost::json::parse(takeLine(), ec).as_object();
  while (!body.empty()) {
    ParsedItem item;
    item.header = boost::json::parse(takeLine(), ec).as_object();
    const size_t length = static_cast<size_t>(item.header.at("length").as_int64());
    if (length + 1 > body.size() || body[length] != '\n') {
      ADD_FAILURE() << "item length " << length << " does not match the envelope";
      return out;
    }
    item.payload = boost::json::parse(body.substr(0, length), ec).as_object();
    body.remove_prefix(length + 1);
    out.items.push_back(std::move(item));
  }
  return out;
}

inline std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace corvane::sentry::testing
