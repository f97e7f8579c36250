#ifndef TESTS_SUPPORT_FIXED_ZONE_H_
#define TESTS_SUPPORT_FIXED_ZONE_H_

#include <ctime>
#include <set>
#include <string>

namespace testing_support {

// A time zone (for TZ) half an hour off any whole-hour zone, so a UTC stamp
// cannot pass for local time.
inline constexpr char kFixedZone[] = "TST-5:30";

// Every second from `first` to `last` as local time in kFixedZone, formatted
// with strftime's `format`: the stamps a line written in between may carry.
std::set<std::string> FixedZoneStamps(time_t first, time_t last, const char* format);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FIXED_ZONE_H_
