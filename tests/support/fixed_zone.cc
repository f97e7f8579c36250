/*
 * Lists the stamps a span of seconds can produce in a fixed zone, without touching the process's
 * TZ.
 */
#include "tests/support/fixed_zone.h"

namespace testing_support {

namespace {

// POSIX TZ signs count westward, so "-5:30" means 19800 seconds ahead of UTC.
constexpr time_t kFixedZoneOffset = 5 * 3600 + 30 * 60;

}  // namespace

std::set<std::string> FixedZoneStamps(time_t first, time_t last, const char* format) {
  std::set<std::string> stamps;
  for (time_t t = first; t <= last; ++t) {
    time_t shifted = t + kFixedZoneOffset;
    tm local;
    gmtime_r(&shifted, &local);
    char text[64];
    strftime(text, sizeof(text), format, &local);
    stamps.insert(text);
  }
  return stamps;
}

}  // namespace testing_support
