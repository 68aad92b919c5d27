#pragma once
// A process runner whose answers a test scripts; it records every call.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kestan::testing {

struct ProcessCall {
    std::string program;
    std::vector<std::string> args;
    std::string input;  // what a fed program was given on its standard input
};

class FakeRunner final : public platform::ProcessRunner {
public:
    using Handler = std::function<std::expected<platform::ProcessResult, std::string>(const ProcessCall&)>;
    explicit FakeRunner(Handler handler) : handler_(std::move(handler)) {}

    std::expected<platform::ProcessResult, std::string> run(const std::string& program,
                                                            const std::vector<std::string>& args) override {
        return run_call(ProcessCall{program, args, {}});
    }

    // A fed program is answered once its input is complete, as if it ran only then.
    std::expected<std::unique_ptr<platform::FedProcess>, std::string> start_fed(
        const std::string& program, const std::vector<std::string>& args) override {
        return std::make_unique<Fed>(*this, ProcessCall{program, args, {}});
    }

    std::vector<ProcessCall> calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }

private:
    class Fed final : public platform::FedProcess {
    public:
        Fed(FakeRunner& owner, ProcessCall call) : owner_(owner), call_(std::move(call)) {}
        std::expected<void, std::string> write(std::span<const char> data) override {
            call_.input.append(data.data(), data.size());
            return {};
        }
        platform::ProcessResult finish() override {
            auto r = owner_.run_call(call_);
            if (r) return *r;
            platform::ProcessResult failed;
            failed.exit_code = 127;
            failed.err = r.error();
            return failed;
        }

    private:
        FakeRunner& owner_;
        ProcessCall call_;
    };

    std::expected<platform::ProcessResult, std::string> run_call(const ProcessCall& call) {
        {
            std::lock_guard g(mu_);
            calls_.push_back(call);
        }
        return handler_(call);
    }

    Handler handler_;
    mutable std::mutex mu_;
    std::vector<ProcessCall> calls_;
};

inline platform::ProcessResult exited(int code, std::string err = {}, std::string out = {}) {
    platform::ProcessResult r;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

// ffmpeg's last argument is the output, given as "file:<path>".
inline std::string output_path_of(const ProcessCall& call) {
    std::string last = call.args.empty() ? std::string() : call.args.back();
    return last.rfind("file:", 0) == 0 ? last.substr(5) : last;
}

}  // namespace kestan::testing
