#pragma once
// Wall-clock instants with a zone offset, their RFC 3339 text, and an injectable clock.
//
// Time covers the whole proleptic Gregorian range the protocol uses, including the zero
// time 0001-01-01T00:00:00Z, which std::chrono's nanosecond clocks cannot represent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane {

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01T00:00:00Z

  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offsetSeconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp, int32_t offsetSeconds = 0);
  // The instant in the machine's local zone (the offset in force at that instant).
  static Time Local(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return secs_ == kZeroUnix && nanos_ == 0; }
  int64_t UnixSeconds() const { return secs_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown with another offset.
  Time WithOffset(int32_t offsetSeconds) const { return FromUnix(secs_, nanos_, offsetSeconds); }
  // The calendar date of this instant in its own offset.
  CivilDate Date() const;
  Time AddDays(int64_t days) const { return FromUnix(secs_ + days * 86400, nanos_, offset_); }
  std::chrono::nanoseconds Since(const Time& earlier) const;

  friend bool operator==(const Time& a, const Time& b) { return a.secs_ == b.secs_ && a.nanos_ == b.nanos_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.secs_ != b.secs_ ? a.secs_ < b.secs_ : a.nanos_ < b.nanos_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t secs_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);

// "2006-01-02T15:04:05Z07:00": whole seconds.
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": up to nine fraction digits, trailing zeros dropped.
std::string FormatRFC3339Nano(const Time& t);
// Accepts both forms above (any number of fraction digits up to nine).
Result<Time> ParseRFC3339(std::string_view text);
// "2006-01-02": the calendar date of t in its own offset.
std::string FormatDate(const Time& t);
// Parses "2006-01-02" as midnight UTC.
Result<Time> ParseDate(std::string_view text);

// The wall-clock side of a time source (core/time_source.h), for code that only writes
// instants: settable in tests that cross midnight or pin timestamps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;  // local time
};

// The real time source, seen as a Clock.
std::shared_ptr<const Clock> DefaultClock();

}  // namespace corvane
