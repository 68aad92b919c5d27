// Level history thinning and the range preview over real HTTP against a real database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/level_routes.hpp"
#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;
namespace fs = std::filesystem;

constexpr double kNow = 1'772'400'000.0;

class LevelRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        fs::create_directories(data() / "recordings");
    }

    core::DbConnection db() { return std::move(*core::open_db(root())); }

    void insert_rows(const std::vector<core::VolumeRow>& rows) {
        auto c = db();
        ASSERT_TRUE(c.exec("BEGIN").has_value());
        for (const auto& r : rows)
            ASSERT_TRUE(core::insert_volume_row(c, r.timestamp, r.rms, r.is_recording, r.file_path));
        ASSERT_TRUE(c.exec("COMMIT").has_value());
    }

    void wav(const std::string& name, double seconds, const fs::path& dir = {}) {
        fs::path folder = dir.empty() ? data() / "recordings" : dir;
        fs::create_directories(folder);
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds * 16000), 100);
        ASSERT_TRUE(recording::write_wav_file(folder / name, pcm, 16000));
    }

    ApiContext context() {
        ApiContext ctx;
        ctx.data_root = root();
        ctx.clock = &clock;
        return ctx;
    }

    platform::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'772'400'000}}};
};

std::vector<std::tuple<double, double, bool>> points(const Reply& r) {
    std::vector<std::tuple<double, double, bool>> out;
    for (const auto& p : core::json::parse(r.body))
        out.emplace_back(p["timestamp"].get<double>(), p["level"].get<double>(), p["is_recording"].get<bool>());
    return out;
}

TEST_F(LevelRoutesTest, ThinningByBucketsOnATableOfWindows) {
    // Ten rows at 1000..1009: levels rise and fall, row 1006 recorded.
    std::vector<core::VolumeRow> rows;
    const double levels[] = {0.1, 0.3, 0.2, 0.05, 0.4, 0.1, 0.2, 0.6, 0.1, 0.3};
    for (int i = 0; i < 10; ++i) rows.push_back({1000.0 + i, levels[i], i == 6, std::nullopt});
    // Outside every window below but within the last 12 hours.
    rows.push_back({kNow - 100, 0.9, false, std::nullopt});
    rows.push_back({kNow - 50'000, 0.8, false, std::nullopt});
    insert_rows(rows);
    RunningApi api(context());

    using P = std::tuple<double, double, bool>;
    struct Case {
        const char* query;
        std::vector<P> expected;
    };
    const Case cases[] = {
        {"start=1000&end=1009",
         {P{1000, 0.1, false}, P{1001, 0.3, false}, P{1002, 0.2, false}, P{1003, 0.05, false}, P{1004, 0.4, false},
          P{1005, 0.1, false}, P{1006, 0.2, true}, P{1007, 0.6, false}, P{1008, 0.1, false}, P{1009, 0.3, false}}},
        // Two buckets of 5 s: [1000, 1005) and [1005, 1010), each its earliest time and highest level.
        {"start=1000&end=1010&max_points=2", {P{1000, 0.4, false}, P{1005, 0.6, true}}},
        // Three buckets of 3 s; the recorded row marks its bucket.
        {"start=1000&end=1009&max_points=3", {P{1000, 0.3, false}, P{1003, 0.4, false}, P{1006, 0.6, true}}},
        // No thinning at 0, and a count equal to the limit answers the rows themselves.
        {"start=1003&end=1005&max_points=0", {P{1003, 0.05, false}, P{1004, 0.4, false}, P{1005, 0.1, false}}},
        {"start=1003&end=1005&max_points=3", {P{1003, 0.05, false}, P{1004, 0.4, false}, P{1005, 0.1, false}}},
        {"start=1005&end=1005", {}},
        {"start=1006&end=1002", {}},
        // Only one end given: the last 12 hours of the clock.
        {"start=1000", {P{kNow - 100, 0.9, false}}},
        {"hours=1", {P{kNow - 100, 0.9, false}}},
        {"hours=20&max_points=1", {P{kNow - 50'000, 0.9, false}}},
    };
    for (const Case& c : cases) {
        Reply r = api.get(std::string("/api/volume_data?") + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
        EXPECT_EQ(points(r), c.expected) << c.query;
        EXPECT_FALSE(r.has("cache-control"));
    }
}

TEST_F(LevelRoutesTest, TheDefaultLimitKeeps3200RowsAndThinsTheNextOne) {
    std::vector<core::VolumeRow> rows;
    for (int i = 0; i < 3201; ++i) rows.push_back({kNow - 3201 + i, 0.01 * (i % 7), i % 100 == 0, std::nullopt});
    insert_rows(rows);
    RunningApi api(context());
    auto exact = points(api.get(fmt::format("/api/volume_data?start={}&end={}", kNow - 3201, kNow - 2)));
    EXPECT_EQ(exact.size(), 3200u);
    // 0 turns thinning off, however many rows there are.
    EXPECT_EQ(points(api.get(fmt::format("/api/volume_data?start={}&end={}&max_points=0", kNow - 3201, kNow))).size(),
              3201u);
    auto thinned = points(api.get(fmt::format("/api/volume_data?start={}&end={}", kNow - 3201, kNow - 1)));
    EXPECT_LE(thinned.size(), 3200u);
    EXPECT_GT(thinned.size(), 1500u);
    for (std::size_t i = 1; i < thinned.size(); ++i) EXPECT_LT(std::get<0>(thinned[i - 1]), std::get<0>(thinned[i]));
}

TEST_F(LevelRoutesTest, QueryStringsThatDoNotFitAreRefusedBeforeTheHandler) {
    RunningApi api(context());
    struct Case {
        const char* query;
        const char* reason;
    };
    for (const Case& c : {Case{"start=abc&end=2", "invalid float literal"},
                          Case{"start=&end=2", "cannot parse float from empty string"},
                          Case{"start=--1&end=2", "invalid float literal"},
                          Case{"start=1&end=2&max_points=", "cannot parse integer from empty string"},
                          Case{"max_points=-1", "invalid digit found in string"},
                          Case{"max_points=%2B", "invalid digit found in string"},
                          Case{"max_points=18446744073709551616", "number too large to fit in target type"},
                          Case{"hours=1&hours=2", "duplicate field `hours`"}}) {
        Reply r = api.get(std::string("/api/volume_data?") + c.query);
        EXPECT_EQ(r.status, 400u) << c.query;
        EXPECT_EQ(r.body, std::string("Failed to deserialize query string: ") + c.reason);
    }
    // Signs, exponents and out-of-range floats are numbers like any other.
    for (const char* ok : {"other=x&start=1&end=2", "start=%2B1&end=2e1&max_points=%2B5", "start=-1e400&end=1e400",
                           "start=1e-400&end=1"})
        EXPECT_EQ(api.get(std::string("/api/volume_data?") + ok).status, 200u) << ok;
}

TEST_F(LevelRoutesTest, PreviewCutsEachFragmentToTheRange) {
    // a: rows name the m4a, only its WAV exists (10 s); b: a WAV of 5 s with a row at its end; c: found only under the
    // legacy root; d: its file is gone; silent rows carry no path.
    wav("a.wav", 10);
    wav("b.wav", 5);
    wav("c.wav", 5, home() / ".kestan" / "datas" / "recordings");
    std::vector<core::VolumeRow> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({1000.0 + i, 0.2, true, std::string("/old/place/a.m4a")});
    for (int i = 0; i < 10; ++i) rows.push_back({1010.0 + i, 0.01, false, std::nullopt});
    for (int i = 0; i < 6; ++i) rows.push_back({1020.0 + i, 0.2, true, (data() / "recordings" / "b.wav").string()});
    for (int i = 0; i < 3; ++i) rows.push_back({1026.0 + i, 0.2, true, std::string("c.wav")});
    for (int i = 0; i < 3; ++i) rows.push_back({1030.0 + i, 0.2, true, std::string("gone.wav")});
    insert_rows(rows);
    RunningApi api(context());
    auto preview = [&](double s, double e) {
        return api.post_json("/api/preview_range_segments", fmt::format(R"({{"start_time":{},"end_time":{}}})", s, e));
    };

    Reply r = preview(1005, 1022);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"segments":[{"media":"recordings/a.wav","start":5.0,"end":10.0,"global_start":1005.0,"global_end":1010.0},)"
        R"({"media":"recordings/b.wav","start":0.0,"end":2.0,"global_start":1020.0,"global_end":1022.0}]})");
    // The first timestamp comes from the whole table, not only from the range.
    Reply inside = preview(1002.5, 1003.5);
    EXPECT_EQ(
        inside.body,
        R"({"segments":[{"media":"recordings/a.wav","start":2.5,"end":3.5,"global_start":1002.5,"global_end":1003.5}]})");

    struct Refusal {
        double start, end;
        unsigned status;
        const char* detail;
    };
    for (const Refusal& c : {Refusal{1005, 1005, 400, "invalid range"}, Refusal{1009, 1002, 400, "invalid range"},
                             Refusal{1011, 1019, 400, "no audio in range"},  // silent rows only
                             Refusal{1026, 1033, 400, "no audio in range"},  // legacy root and missing file
                             // b's audio ends at 1025: the piece left at that edge is under 1 us.
                             Refusal{1024.9999995, 1025.5, 400, "no audio in range"}}) {
        Reply x = preview(c.start, c.end);
        EXPECT_EQ(x.status, c.status) << c.start << " " << c.end;
        EXPECT_EQ(core::json::parse(x.body)["detail"], c.detail) << c.start << " " << c.end;
    }
    Reply missing = api.post_json("/api/preview_range_segments", R"({"start_time":1})");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_NE(missing.body.find("struct TimeRangeBody"), std::string::npos);
}

}  // namespace
}  // namespace kestan::api
