#include "fake_ai_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kestan::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

ScriptedReply ScriptedReply::json(int status, const nlohmann::json& body) {
    ScriptedReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

ScriptedReply ScriptedReply::stalled(std::chrono::milliseconds delay) {
    ScriptedReply r = json(200, nlohmann::json::object());
    r.delay = delay;
    return r;
}

ScriptedReply ScriptedReply::cut(int status, std::string body) {
    ScriptedReply r = text(status, std::move(body), "application/json");
    r.cut_body = true;
    return r;
}

ScriptedReply ScriptedReply::dropped() {
    ScriptedReply r;
    r.drop = true;
    return r;
}

struct FakeAiServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

FakeAiServer::FakeAiServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(64);
    port_ = impl_->acceptor.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

FakeAiServer::~FakeAiServer() { stop(); }

void FakeAiServer::stop() {
    {
        std::lock_guard g(mu_);
        if (stopping_) return;
        stopping_ = true;
        // Wakes blocking accept and reads; the threads then see stopping_.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard g(mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::string FakeAiServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAiServer::enqueue(std::string method, std::string path, ScriptedReply reply) {
    std::lock_guard g(mu_);
    routes_[{std::move(method), std::move(path)}].queue.push_back(std::move(reply));
}

void FakeAiServer::set_handler(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard g(mu_);
    routes_[{std::move(method), std::move(path)}].handler = std::move(handler);
}

void FakeAiServer::clear_handler(const std::string& method, const std::string& path) {
    std::lock_guard g(mu_);
    routes_[{method, path}].handler = nullptr;
}

void FakeAiServer::set_environment(std::string env) {
    std::lock_guard g(mu_);
    environment_ = std::move(env);
}
void FakeAiServer::set_polls_before_done(int n) {
    std::lock_guard g(mu_);
    polls_before_done_ = n;
}
void FakeAiServer::set_task_id(std::string id) {
    std::lock_guard g(mu_);
    task_id_ = std::move(id);
}
void FakeAiServer::set_result(nlohmann::json result) {
    std::lock_guard g(mu_);
    result_ = std::move(result);
}
void FakeAiServer::set_analysis_markdown(std::string md) {
    std::lock_guard g(mu_);
    analysis_markdown_ = std::move(md);
}
void FakeAiServer::set_upload_policy(nlohmann::json policy) {
    std::lock_guard g(mu_);
    policy_ = std::move(policy);
}

std::vector<RecordedRequest> FakeAiServer::requests() const {
    std::lock_guard g(mu_);
    return log_;
}

std::vector<RecordedRequest> FakeAiServer::requests_to(std::string_view path) const {
    std::lock_guard g(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void FakeAiServer::clear_requests() {
    std::lock_guard g(mu_);
    log_.clear();
}

bool FakeAiServer::wait_stopping(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return stopping_; });
}

void FakeAiServer::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock(impl_->io);
        impl_->acceptor.accept(sock, ec);
        std::lock_guard g(mu_);
        if (stopping_) return;
        if (ec) continue;
        int fd = sock.release(ec);
        if (ec) continue;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeAiServer::serve(int fd) {
    tcp::socket sock(impl_->io);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    auto forget = [&] {
        std::lock_guard g(mu_);
        std::erase(open_fds_, fd);
    };
    if (ec) {
        forget();
        return;
    }
    std::string buf;
    for (;;) {
        std::size_t head_end = asio::read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        if (ec) break;
        RecordedRequest req;
        req.raw_head = buf.substr(0, head_end);

        http::request_parser<http::empty_body> parser;
        parser.put(asio::buffer(req.raw_head), ec);
        if (!parser.is_header_done()) break;
        ec = {};
        const auto& msg = parser.get();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::size_t length = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : 0;

        if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
            asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
            if (ec) break;
        }
        if (buf.size() - head_end < length) {
            asio::read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(length - (buf.size() - head_end)), ec);
            if (ec) break;
        }
        req.body = buf.substr(head_end, length);
        buf.erase(0, head_end + length);
        bool keep_alive = msg.keep_alive();

        {
            std::lock_guard g(mu_);
            log_.push_back(req);
        }
        ScriptedReply reply = answer(req);
        if (reply.drop) break;
        if (!reply.stall_body && reply.delay.count() > 0 && wait_stopping(reply.delay)) break;

        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::server, "kestan-fake");
        if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.keep_alive(keep_alive);
        res.body() = reply.body;
        res.prepare_payload();
        if (reply.cut_body) {
            http::response_serializer<http::string_body> sr{res};
            http::write_header(sock, sr, ec);
            if (!ec) asio::write(sock, asio::buffer(reply.body.data(), reply.body.size() / 2), ec);
            break;
        }
        if (reply.stall_body) {
            http::response_serializer<http::string_body> sr{res};
            http::write_header(sock, sr, ec);
            if (ec || wait_stopping(reply.delay)) break;
            http::write(sock, sr, ec);
        } else {
            http::write(sock, res, ec);
        }
        if (ec || !keep_alive) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    forget();
    sock.close(ec);
}

ScriptedReply FakeAiServer::answer(const RecordedRequest& req) {
    FakeHandler handler;
    {
        std::lock_guard g(mu_);
        auto it = routes_.find({req.method, req.path});
        if (it != routes_.end()) {
            if (!it->second.queue.empty()) {
                ScriptedReply r = std::move(it->second.queue.front());
                it->second.queue.pop_front();
                return r;
            }
            handler = it->second.handler;
        }
    }
    if (handler) return handler(req);
    return default_answer(req);
}

ScriptedReply FakeAiServer::default_answer(const RecordedRequest& req) {
    using nlohmann::json;
    std::lock_guard g(mu_);
    const std::string& p = req.path;
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    constexpr std::string_view tasks = "/api/v1/tasks/";
    constexpr std::string_view reservations = "/api/v1/reservations/";

    if (get && p == "/health") return ScriptedReply::json(200, {{"status", "ok"}, {"environment", environment_}});
    if (post && p == "/api/v1/upload-policy") {
        if (policy_) return ScriptedReply::json(200, *policy_);
        return ScriptedReply::json(200, {{"reservation_id", "res-1"},
                                         {"host", base_url() + kUploadPath},
                                         {"upload_dir", "uploads/u1"},
                                         {"oss_access_key_id", "AKID"},
                                         {"signature", "SIG"},
                                         {"policy", "POLICY"},
                                         {"x_oss_object_acl", "private"},
                                         {"x_oss_forbid_overwrite", "true"}});
    }
    if (post && p == kUploadPath) return ScriptedReply::text(200, "");
    if (post && p.starts_with(reservations) && p.ends_with("/release")) {
        return ScriptedReply::json(200, {{"released", true}});
    }
    if (post && p == "/api/v1/transcribe-async") {
        return ScriptedReply::json(200, {{"task_id", task_id_}, {"status", "pending"}});
    }
    if (get && p.starts_with(tasks)) {
        std::string rest = p.substr(tasks.size());
        if (rest.ends_with("/result")) {
            json result = result_;
            if (result.is_null()) {
                result = {{"transcription", "  大家好，今天讨论发布计划。  "},
                          {"transcripts",
                           json::array({{{"channel_id", 0},
                                         {"sentences", json::array({{{"begin_time", 0},
                                                                     {"end_time", 1800},
                                                                     {"speaker_id", 0},
                                                                     {"text", "大家好，今天讨论发布计划。"}}})}}})}};
            }
            return ScriptedReply::json(200, {{"status", "succeeded"}, {"result", result}});
        }
        int seen = polls_seen_[rest]++;
        if (seen < polls_before_done_) return ScriptedReply::json(200, {{"status", "pending"}});
        return ScriptedReply::json(200, {{"status", "succeeded"}});
    }
    if (post && p == "/api/v1/analyze") return ScriptedReply::json(200, {{"analysis_markdown", analysis_markdown_}});
    if (post && p == "/api/v1/analytics/track") return ScriptedReply::json(200, {{"ok", true}});
    if (post && p == "/api/v1/feedback/submit") {
        return ScriptedReply::json(200, {{"ok", true}, {"request_id", req.header("X-Request-ID").value_or("")}});
    }
    if (get && p == "/api/update/meta") {
        return ScriptedReply::json(200,
                                   {{"latest_version", "9.9.9"}, {"download_url", base_url() + "/download/linux-x64"}});
    }
    return ScriptedReply::json(404, {{"detail", "Not Found"}});
}

}  // namespace kestan::fakes
