#pragma once
// The bridge behind the headless shell's real command path: the main page calls
// "ipc_invoke" as a page would, with a manual clock, a scripted enrollment capture, a known
// Downloads folder and a URL handler that only records.
#include <chrono>
#include <optional>

#include "platform/clock.hpp"
#include "shell/bridge.hpp"
#include "shell_fixture.hpp"

namespace kestan::shell::testing {

// 2026-12-15T10:00:00Z
inline constexpr std::int64_t kBridgeNow = 1797328800;

inline std::chrono::system_clock::time_point unix_time(std::int64_t secs) {
    return std::chrono::system_clock::time_point{std::chrono::seconds{secs}};
}

class BridgeTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        auto c = std::make_shared<ShellContext>(*ctx);
        c->clock = &clock;
        c->open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            opened_urls.push_back(url);
            if (url_handler_error) return std::unexpected(*url_handler_error);
            return {};
        };
        c->capture_enrollment_sample = [this]() -> std::expected<std::vector<float>, std::string> {
            ++captures;
            state_during_capture = recorder->get_recorder_state();
            return next_capture;
        };
        c->downloads_folder = [this] { return downloads; };
        ctx = c;
        shell.set_command_handler(
            [c](const std::string& command, const json& args) { return invoke_handler(*c, command, args); });
    }

    // The main page's call; a null payload is left out of the arguments.
    std::expected<json, std::string> call(const std::string& channel, const json& payload = nullptr) {
        json args{{"channel", channel}};
        if (!payload.is_null()) args["payload"] = payload;
        return shell.invoke("main", "kestan://localhost/index.html", true, "ipc_invoke", args);
    }

    json answer(const std::string& channel, const json& payload = nullptr) {
        auto r = call(channel, payload);
        EXPECT_TRUE(r.has_value()) << channel << ": " << r.error();
        return r.value_or(json());
    }

    std::string rejection(const std::string& channel, const json& payload = nullptr) {
        auto r = call(channel, payload);
        EXPECT_FALSE(r.has_value()) << channel << " answered " << core::dump_compact(*r);
        return r ? std::string() : r.error();
    }

    platform::ManualClock clock{unix_time(kBridgeNow)};
    std::vector<std::string> opened_urls;
    std::optional<std::string> url_handler_error;
    std::expected<std::vector<float>, std::string> next_capture = std::unexpected(std::string("no capture scripted"));
    int captures = 0;
    std::optional<recording::RecorderState> state_during_capture;
    std::optional<std::filesystem::path> downloads = tmp_.path() / "home" / "Fetched";
};

}  // namespace kestan::shell::testing
