#pragma once
// A loopback stand-in for the remote AI server and the object storage it issues upload
// policies for. It listens on 127.0.0.1 on an ephemeral port, records every request byte for
// byte, answers the AI server's protocol by default and can be scripted per path: statuses,
// bodies, stalls and dropped connections.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestan::fakes {

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string path;                                          // target before "?"
    std::string query;                                         // after "?", without it
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string raw_head;  // request line and headers, up to and including the blank line
    std::string body;      // the body bytes exactly

    // First header with this name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (discarded value when it is not JSON).
    nlohmann::json json() const;
};

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Closes the connection without any answer.
    bool drop = false;
    // Sends the status line and headers, then stalls for `delay` before the body.
    bool stall_body = false;
    // Sends the status line, the headers (with the whole body's length) and half the body,
    // then closes: a reply that breaks off.
    bool cut_body = false;

    static ScriptedReply json(int status, const nlohmann::json& body);
    static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
    static ScriptedReply stalled(std::chrono::milliseconds delay);
    static ScriptedReply dropped();
    static ScriptedReply cut(int status, std::string body);
};

using FakeHandler = std::function<ScriptedReply(const RecordedRequest&)>;

class FakeAiServer {
public:
    // Binds 127.0.0.1:0 and starts serving.
    FakeAiServer();
    ~FakeAiServer();
    FakeAiServer(const FakeAiServer&) = delete;
    FakeAiServer& operator=(const FakeAiServer&) = delete;

    // Stops accepting, wakes stalled replies and joins every thread. Called by the destructor.
    void stop();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // Where the default upload policy sends the audio form.
    std::string upload_url() const { return base_url() + kUploadPath; }
    static constexpr const char* kUploadPath = "/oss-upload";

    // The next request with this method and path (no query) gets this reply; replies queued for
    // the same route are used once each, in order, before the default answer applies again.
    void enqueue(std::string method, std::string path, ScriptedReply reply);
    // Every request with this method and path is answered by the handler (until cleared).
    void set_handler(std::string method, std::string path, FakeHandler handler);
    void clear_handler(const std::string& method, const std::string& path);

    // Default protocol state.
    void set_environment(std::string env);
    void set_polls_before_done(int n);  // "pending" replies before "succeeded"
    void set_task_id(std::string id);
    void set_result(nlohmann::json result);  // the "result" object of the task result
    void set_analysis_markdown(std::string md);
    void set_upload_policy(nlohmann::json policy);  // replaces the whole default policy reply

    std::vector<RecordedRequest> requests() const;
    // Requests whose path is exactly this.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t count(std::string_view path) const { return requests_to(path).size(); }
    void clear_requests();

private:
    struct Route {
        std::deque<ScriptedReply> queue;
        FakeHandler handler;
    };

    void accept_loop();
    void serve(int fd);
    ScriptedReply answer(const RecordedRequest& req);
    ScriptedReply default_answer(const RecordedRequest& req);
    bool wait_stopping(std::chrono::milliseconds d);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> log_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::map<std::string, int> polls_seen_;
    std::string environment_ = "release";
    int polls_before_done_ = 1;
    std::string task_id_ = "task-1";
    nlohmann::json result_;
    std::string analysis_markdown_ = "## 分析\n\n要点";
    std::optional<nlohmann::json> policy_;

    std::thread acceptor_thread_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace kestan::fakes
