#include "core/time_format.hpp"

#include <gtest/gtest.h>

namespace kestan::core {
namespace {

using namespace std::chrono;

TEST(Rfc3339, BothForms) {
    const auto base = system_clock::time_point(seconds(1'765'832'530));  // 2025-12-15T21:02:10Z
    struct Case {
        nanoseconds frac;
        const char* millis_z;
        const char* offset;
    };
    const Case cases[] = {
        {nanoseconds(0), "2025-12-15T21:02:10.000Z", "2025-12-15T21:02:10+00:00"},
        {milliseconds(7), "2025-12-15T21:02:10.007Z", "2025-12-15T21:02:10.007+00:00"},
        {microseconds(123456), "2025-12-15T21:02:10.123Z", "2025-12-15T21:02:10.123456+00:00"},
        {nanoseconds(999'999'999), "2025-12-15T21:02:10.999Z", "2025-12-15T21:02:10.999999999+00:00"},
        {microseconds(500000), "2025-12-15T21:02:10.500Z", "2025-12-15T21:02:10.500+00:00"},
    };
    for (const auto& c : cases) {
        auto t = base + duration_cast<system_clock::duration>(c.frac);
        EXPECT_EQ(rfc3339_millis_z(t), c.millis_z);
        EXPECT_EQ(rfc3339_offset(t), c.offset);
    }
    EXPECT_EQ(rfc3339_millis_z(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kestan::core
