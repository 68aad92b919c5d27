#pragma once
// RFC 3339 UTC texts in the two forms the program writes.
#include <chrono>
#include <string>

namespace kestan::core {

// "2026-12-15T20:52:10.123Z": exactly three fraction digits and "Z" (lifecycle record, its events).
std::string rfc3339_millis_z(std::chrono::system_clock::time_point t);

// "2026-12-15T20:52:10+00:00" or with 3, 6 or 9 fraction digits, the fewest that hold the
// sub-second part exactly (voice profile, speaker identity, analytics events).
std::string rfc3339_offset(std::chrono::system_clock::time_point t);

}  // namespace kestan::core
