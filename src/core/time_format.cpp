#include "core/time_format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kestan::core {

namespace {
struct Split {
    std::tm tm{};
    long long nanos = 0;
};

Split split(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1'000'000'000;
    long long frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    Split s;
    std::time_t tt = static_cast<std::time_t>(secs);
    ::gmtime_r(&tt, &s.tm);
    s.nanos = frac;
    return s;
}

std::string date_time(const std::tm& tm) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}
}  // namespace

std::string rfc3339_millis_z(std::chrono::system_clock::time_point t) {
    auto s = split(t);
    return fmt::format("{}.{:03}Z", date_time(s.tm), s.nanos / 1'000'000);
}

std::string rfc3339_offset(std::chrono::system_clock::time_point t) {
    auto s = split(t);
    std::string frac;
    if (s.nanos == 0) {
    } else if (s.nanos % 1'000'000 == 0) {
        frac = fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
        frac = fmt::format(".{:06}", s.nanos / 1'000);
    } else {
        frac = fmt::format(".{:09}", s.nanos);
    }
    return date_time(s.tm) + frac + "+00:00";
}

}  // namespace kestan::core
