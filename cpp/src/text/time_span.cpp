/*
 * Renders a count of seconds as clock text with a day prefix when needed, so 90061.9 gives "1 day,
 * 1:01:01" and the fraction is dropped.
 */
#include "trevok/text/time_span.h"

#include <cmath>
#include <cstdio>

namespace trevok::text {

std::string time_span_text(double seconds) {
  // NaN, infinities and negative spans all become 0 and print as "0:00:00".
  long long total = (std::isfinite(seconds) && seconds > 0) ? static_cast<long long>(seconds) : 0;
  const long long days = total / 86400;
  total %= 86400;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  if (days == 0) return clock;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock;
}

}  // namespace trevok::text
