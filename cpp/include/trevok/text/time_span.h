// Elapsed seconds as Python's str(timedelta(seconds=int(seconds))): the fraction
// dropped, "H:MM:SS" with unpadded hours, and from one day on "D day, " or
// "D days, " in front. Negative spans are shown as 0:00:00.
#pragma once

#include <string>

namespace trevok::text {

std::string time_span_text(double seconds);

}  // namespace trevok::text
