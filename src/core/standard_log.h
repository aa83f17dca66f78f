#pragma once
// The process's standard logger: one line on standard error with the local date and time
// in front ("2024/05/01 10:00:00 message"). For the services whose lines stay out of the
// feature's log file.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace corvane {

void StandardLog(std::string_view message);

template <class... A>
void StandardLogf(fmt::format_string<A...> format, A&&... args) {
  StandardLog(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace corvane
