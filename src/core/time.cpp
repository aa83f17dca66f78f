/*
 * Converts between Time values (Unix seconds, nanoseconds in [0, 1e9), zone offset) and proleptic
 * Gregorian dates and RFC 3339 text. Formatting shifts the instant by its offset, splits it into
 * whole days and seconds of day with floor division, and turns the day count into a date. Parsing
 * checks fixed character positions, turns the date into a day count, and subtracts the offset to
 * get the instant. Floor division is what keeps instants before 1970 (negative seconds) on the
 * right day.
 */
#include "core/time.h"

#include <fmt/format.h>

#include "core/format.h"

#include <ctime>

namespace corvane {

namespace {

// Rounds toward negative infinity, not toward zero. Example: floorDiv(-1, 86400) gives 0 from the
// division, the remainder is non-zero and the signs differ, so the result is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void appendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  const int32_t abs = offset < 0 ? -offset : offset;
  // Any seconds beyond whole minutes are dropped. Example: 19800 gives 19800/3600 = 5 and 330 % 60
  // = 30, so the text is "+05:30".
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

std::string formatBase(const Time& t) {
  const int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  const int64_t days = floorDiv(local, 86400);
  // Example: local -1 gives days -1 and secOfDay 86399, which formats as 1969-12-31T23:59:59.
  const int64_t secOfDay = local - days * 86400;
  const CivilDate d = CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, secOfDay / 3600,
                     (secOfDay / 60) % 60, secOfDay % 60);
}

// Parses exactly n decimal digits at text[pos].
bool readDigits(std::string_view text, size_t pos, size_t n, int64_t& out) {
  // The bounds are checked before any character is read, so short text fails instead of reading
  // past its end.
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, but 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool parseCivilDate(std::string_view text, int64_t& y, int64_t& m, int64_t& d) {
  // Only the first ten characters are examined. Callers decide what may follow: ParseDate demands
  // exactly ten, and ParseRFC3339 goes on.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!readDigits(text, 0, 4, y) || !readDigits(text, 5, 2, m) || !readDigits(text, 8, 2, d)) return false;
  // The month is range-checked before daysInMonth runs; the && short-circuits, so the kDays index
  // stays within 0..11.
  return m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, static_cast<int>(m));
}

}  // namespace

// Howard Hinnant's civil-date algorithms, valid over the whole int64 day range we use.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so the leap day falls last in the year. Example: 1970-01-01 gives
  // y=1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  // Moves the origin to 0000-03-01, the inverse of the subtraction in DaysFromCivil.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the March-based year before, so they belong to the next
  // calendar year.
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  seconds += floorDiv(nanos, 1'000'000'000);
  // Carries any nanoseconds outside [0, 1e9) into seconds. Example: nanos -1 borrows a second and
  // becomes 999999999.
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  t.secs_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, int32_t offsetSeconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Floors, so a time point before 1970 still gets a non-negative nanosecond part.
  const int64_t secs = floorDiv(ns, 1'000'000'000);
  return FromUnix(secs, static_cast<int32_t>(ns - secs * 1'000'000'000), offsetSeconds);
}

Time Time::Local(std::chrono::system_clock::time_point tp) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
  // The local wall-clock time read as if it were UTC, less the instant: the offset.
  const auto offset = static_cast<int32_t>(_mkgmtime(&tm) - tt);
#else
  localtime_r(&tt, &tm);
  // tm_gmtoff is seconds east of UTC, including any daylight-saving shift in force at that
  // instant.
  const auto offset = static_cast<int32_t>(tm.tm_gmtoff);
#endif
  return FromSystem(tp, offset);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs_) + std::chrono::nanoseconds(nanos_)));
}

// The date is taken in the instant's own offset, not in UTC.
CivilDate Time::Date() const { return CivilFromDays(floorDiv(secs_ + offset_, 86400)); }

std::chrono::nanoseconds Time::Since(const Time& earlier) const {
  // Saturates like Go's Sub: the zero time is about 2,000 years before any real instant,
  // far beyond what nanoseconds in 64 bits hold.
  int64_t total = 0;
  const int64_t secs = secs_ - earlier.secs_;
  // The compiler builtins return true on overflow, in either the seconds-to-nanoseconds product or
  // the sum.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, int64_t{nanos_} - earlier.nanos_, &total)) {
    // The direction of the clamp follows the sign of the seconds difference.
    return secs < 0 ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(total);
}

std::string FormatRFC3339(const Time& t) {
  std::string out = formatBase(t);
  appendOffset(out, t.OffsetSeconds());
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out = formatBase(t);
  if (t.Nanos() != 0) {
    std::string frac = fmt::format("{:09}", t.Nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  appendOffset(out, t.OffsetSeconds());
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339: invalid syntax", Quote(text)); };
  int64_t y, mo, d, h, mi, s;
  if (!parseCivilDate(text, y, mo, d)) return bad();
  // Length 20 or more guarantees that text[19] exists for the fraction check below.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') return bad();
  if (!readDigits(text, 11, 2, h) || !readDigits(text, 14, 2, mi) || !readDigits(text, 17, 2, s)) return bad();
  if (h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.' || text[pos] == ',') {
    size_t digits = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still counted, so that the check below rejects them.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return bad();
    // Scales a short fraction to nanoseconds. Example: ".5" gives 5, then times 10^8, which is
    // 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  // A Z is accepted only as the final character.
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int64_t oh, om;
    if (!readDigits(text, pos + 1, 2, oh) || !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  const int64_t local = DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 + mi * 60 + s;
  // Subtracting the offset gives the UTC instant. Example: 10:00:00+02:00 becomes 08:00:00 UTC,
  // with the offset kept for display.
  return Time::FromUnix(local - offset, static_cast<int32_t>(nanos), offset);
}

std::string FormatDate(const Time& t) {
  const CivilDate d = t.Date();
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

Result<Time> ParseDate(std::string_view text) {
  int64_t y, m, d;
  if (text.size() != 10 || !parseCivilDate(text, y, m, d)) {
    return Errorf("parsing time {} as 2006-01-02: invalid syntax", Quote(text));
  }
  // The default offset is zero, so the result is midnight UTC of that date.
  return Time::FromUnix(DaysFromCivil(y, static_cast<int>(m), static_cast<int>(d)) * 86400);
}

}  // namespace corvane
