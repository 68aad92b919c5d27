// Blocking work behind the API (session merges, speaker identification, file reads) never
// takes the threads that serve requests: with the pool full of slow merges, the pages still
// get their status and their audio.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/session_results.hpp"
#include "recording/fake_runner.hpp"
#include "recording/gated_encoder.hpp"
#include "recording/session_merge.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using kestan::testing::FakeRunner;
using kestan::testing::GatedEncoder;
using kestan::testing::ProcessCall;
using testing::Reply;
using testing::RunningApi;
using verb = http::verb;
namespace fs = std::filesystem;

class BlockingWorkTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        // One recorded fragment of two seconds on the timeline.
        fragment = data() / "recordings" / "rec_a.wav";
        fs::create_directories(fragment.parent_path());
        ASSERT_TRUE(recording::write_wav_file(fragment, std::vector<std::int16_t>(32000, 100), 16000));
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value());
        for (double t = kT0; t < kT0 + 2; t += 1.0)
            ASSERT_TRUE(core::insert_volume_row(*db, t, 0.1, true, fragment.string()).has_value());
    }

    static constexpr double kT0 = 1'700'000'000.0;
    fs::path fragment;
};

TEST_F(BlockingWorkTest, SlowMergesLeaveStatusMediaAndTheirOwnRequestsAnswering) {
    GatedEncoder encoder;
    FakeRunner runner([&](const ProcessCall& c) { return encoder.run(c); });
    ApiContext ctx;
    ctx.data_root = root();
    ctx.merge_session_audio = [&](std::int64_t id, double start, double end) {
        (void)recording::merge_session_audio(root(), id, start, end, runner, platform::system_clock());
    };
    RunningApi api(std::move(ctx));  // two I/O threads, two threads for long work
    std::vector<std::future<Reply>> identify, media;
    // Before the requests and the server go: a failed assertion must not leave them waiting
    // for merges that never end.
    GatedEncoder::ReleaseOnExit release{encoder};

    // Two merges fill the threads for long work.
    for (int i = 0; i < 2; ++i) {
        Reply r = api.post_json("/api/sessions",
                                fmt::format(R"({{"name":"会{}","start_time":{},"end_time":{}}})", i, kT0, kT0 + 2));
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    ASSERT_TRUE(encoder.wait_entered(2));

    // As many waiting requests of each kind as there are I/O threads: identifications queued
    // behind the merges, and audio reads.
    std::int64_t with_text = 0;
    {
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value());
        with_text = core::insert_session(*db, "有转写", kT0, kT0 + 2).value();
        ASSERT_TRUE(core::update_session_text_column(*db, with_text, "transcription_text", "内容").has_value());
    }
    for (int i = 0; i < 2; ++i) {
        identify.push_back(std::async(std::launch::async, [&] {
            return api.request(verb::post, fmt::format("/api/sessions/{}/ai/identify-self", with_text));
        }));
    }
    for (int i = 0; i < 2; ++i)
        media.push_back(std::async(std::launch::async, [&] { return api.get("/media/recordings/rec_a.wav"); }));

    // The status answers at once, on a connection of its own; a read that waits no longer than
    // a second, so a server with every I/O thread held fails here instead of hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the identifications are in
    const std::string status = api.raw(fmt::format("GET /api/status HTTP/1.1\r\nHost: {}\r\nX-Kestan-Token: {}\r\n"
                                                   "Connection: close\r\n\r\n",
                                                   api.host(), testing::kToken),
                                       1000);
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << "<" << status << ">";
    for (auto& f : identify) EXPECT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // And the reads do not queue behind the merges.
    for (auto& m : media) {
        ASSERT_EQ(m.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Reply r = m.get();
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body.size(), fs::file_size(fragment));
    }

    // Once the merges are done, the identifications run and answer (no voice profile here).
    encoder.release();
    for (auto& f : identify) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(f.get().status, 400u);
    }
}

// Requests that wait (write routes on a database another writer holds locked, a preview that
// probes each fragment with ffprobe) hold threads of the pool, not the I/O threads: with more
// of them waiting than there are I/O threads, the status still answers at once, and each
// waiting request answers once the lock is let go.
TEST_F(BlockingWorkTest, WaitingWritesAndPreviewProbesLeaveTheStatusAnswering) {
    // A prober that takes its time, first on the search path.
    const fs::path bin = data() / "slow-bin";
    fs::create_directories(bin);
    kestan::testing::write_text(bin / "ffprobe", "#!/bin/sh\nsleep 2\necho 2.0\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    const fs::path m4a = data() / "recordings" / "rec_b.m4a";
    kestan::testing::write_text(m4a, "m4a");
    std::int64_t sid = 0;
    {
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value());
        for (double t = kT0 + 10; t < kT0 + 12; t += 1.0)
            ASSERT_TRUE(core::insert_volume_row(*db, t, 0.1, true, m4a.string()).has_value());
        sid = core::insert_session(*db, "周会", kT0, kT0 + 2).value();
    }

    RunningApi api;  // two I/O threads
    auto holder = core::open_db(root());
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE;").has_value());
    bool released = false;
    auto release = [&] {
        if (!released) (void)holder->exec("COMMIT;");
        released = true;
    };

    std::vector<std::future<Reply>> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return api.post_json(fmt::format("/api/sessions/{}", sid), fmt::format(R"({{"name":"改名{}"}})", i),
                                 verb::patch);
        }));
    }
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            return api.post_json("/api/preview_range_segments",
                                 fmt::format(R"({{"start_time":{},"end_time":{}}})", kT0 + 10, kT0 + 12));
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all four are in
    const std::string status = api.raw(fmt::format("GET /api/status HTTP/1.1\r\nHost: {}\r\nX-Kestan-Token: {}\r\n"
                                                   "Connection: close\r\n\r\n",
                                                   api.host(), testing::kToken),
                                       1000);
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << "<" << status << ">";
    for (auto& f : waiting) EXPECT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    release();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_EQ(waiting[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
        Reply r = waiting[i].get();
        EXPECT_EQ(r.status, 200u) << r.body;
        const char* expected = i < 2 ? "改名" : "recordings/rec_b.m4a";
        EXPECT_NE(r.body.find(expected), std::string::npos) << r.body;
    }
}

}  // namespace
}  // namespace kestan::api
