#pragma once
// A process runner whose answers a test scripts; it records every call.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kestan::testing {

struct ProcessCall {
    std::string program;
    std::vector<std::string> args;
};

class FakeRunner final : public platform::ProcessRunner {
public:
    using Handler = std::function<std::expected<platform::ProcessResult, std::string>(const ProcessCall&)>;
    explicit FakeRunner(Handler handler) : handler_(std::move(handler)) {}

    std::expected<platform::ProcessResult, std::string> run(const std::string& program,
                                                            const std::vector<std::string>& args) override {
        ProcessCall call{program, args};
        {
            std::lock_guard g(mu_);
            calls_.push_back(call);
        }
        return handler_(call);
    }

    std::vector<ProcessCall> calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }

private:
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
