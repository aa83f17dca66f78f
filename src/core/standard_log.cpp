#include "core/standard_log.h"

#include <cstdio>

#include "core/time.h"

namespace corvane {

void StandardLog(std::string_view message) {
  const Time now = DefaultClock()->Now();
  const CivilDate date = now.Date();
  const int64_t local = now.UnixSeconds() + now.OffsetSeconds();
  const int64_t second = ((local % 86400) + 86400) % 86400;
  // One write per line, so lines of concurrent callers do not interleave.
  const std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", date.year, date.month, date.day,
                                       second / 3600, second / 60 % 60, second % 60, message);
  std::fputs(line.c_str(), stderr);
}

}  // namespace corvane
