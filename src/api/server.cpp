#include "api/server.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/json_body.hpp"
#include "api/routes.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kestan::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::size_t kHeaderLimit = 64 * 1024;

Response rejection_response(const BodyRejection& r) { return text_response(r.status, r.text); }

Response forbidden(std::string_view why) { return error_response(ApiError{std::string(why), 403}); }

std::string_view header_value(const Request& req, http::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

bool has_header(const Request& req, http::field f) { return req.find(f) != req.end(); }

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

// The request pipeline before and after the handler; shared by every connection.
class Dispatcher {
public:
    Dispatcher(Router router, ApiContext& ctx, ServerOptions opts, std::uint16_t port)
        : router_(std::move(router)), ctx_(ctx), opts_(std::move(opts)) {
        hosts_ = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
    }

    struct Prepared {
        std::optional<Response> early;  // answered before any handler
        bool authenticated = false;     // carried the valid API token
        const MethodRoute* route = nullptr;
        PathParams params;
    };

    Prepared prepare(const Request& req) const {
        Prepared p;
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view{};

        // The checks below read the first of each header; a second one (which no page and
        // none of our callers send) could say something else to whatever reads the last.
        if (req.count(http::field::host) > 1) {
            p.early = forbidden("Forbidden: repeated Host header");
            return p;
        }
        if (req.count(http::field::origin) > 1) {
            p.early = forbidden("Forbidden: repeated Origin header");
            return p;
        }
        // A page of another site reaching the loopback port by a rebinding name gets nothing.
        std::string host = core::to_lower_ascii(core::trim(header_value(req, http::field::host)));
        if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
            p.early = forbidden("Forbidden: unknown host");
            return p;
        }
        bool callback = path == "/auth/callback";
        if (!callback && has_header(req, http::field::origin)) {
            std::string_view origin = header_value(req, http::field::origin);
            if (std::find(opts_.allowed_origins.begin(), opts_.allowed_origins.end(), origin) ==
                opts_.allowed_origins.end()) {
                p.early = forbidden("Forbidden: origin not allowed");
                return p;
            }
        }
        if (req.method() == http::verb::options) {
            Response res = empty_response(200);
            res.set(http::field::access_control_allow_methods, kAllowMethods);
            res.set(http::field::access_control_allow_headers, "*");
            res.set(http::field::access_control_max_age, "86400");
            p.early = std::move(res);
            return p;
        }
        if (path.starts_with("/api/") || path.starts_with("/media/")) {
            if (req.count(boost::beast::string_view("X-Kestan-Token")) > 1) {
                p.early = forbidden("Forbidden: repeated API token");
                return p;
            }
            std::string_view sent = header_value(req, "X-Kestan-Token");
            std::optional<std::string> from_query;
            if (!has_header_named(req, "X-Kestan-Token") && path.starts_with("/media/")) {
                from_query = query_value(query, "token");
                if (from_query) sent = *from_query;
            }
            bool given = has_header_named(req, "X-Kestan-Token") || from_query.has_value();
            if (!given || !constant_time_equal(sent, opts_.api_token)) {
                p.early = forbidden("Forbidden: missing or invalid API token");
                return p;
            }
            p.authenticated = true;
        }

        auto m = router_.match(path);
        if (!m) {
            p.early = empty_response(404);
            return p;
        }
        const MethodRoute* mr = Router::find_method(*m->route, req.method());
        if (!mr) {
            Response res = empty_response(405);
            res.set(http::field::allow, Router::allow_header(*m->route));
            p.early = std::move(res);
            return p;
        }
        // Path parameters are typed before anything else of the request is looked at.
        std::size_t index = 0;
        for (auto& [name, raw] : m->raw_params) {
            std::string value = percent_decode(raw, false);
            if (name == "session_id") {
                std::int64_t id = 0;
                // An integer's text as usual: an optional sign ("+" too), then digits only.
                std::string_view digits = value;
                if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
                if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || digits.empty()) {
                    std::string reason =
                        m->raw_params.size() > 1
                            ? fmt::format("Cannot parse value at index {} with value `{}` to a `i64`", index, value)
                            : fmt::format("Cannot parse `{}` to a `i64`", value);
                    p.early = text_response(400, "Invalid URL: " + reason);
                    return p;
                }
                p.params.session_id = id;
            }
            p.params.values.emplace_back(name, std::move(value));
            ++index;
        }
        if (mr->json_body && !is_json_content_type(header_value(req, http::field::content_type))) {
            p.early = rejection_response(unsupported_media_type());
            return p;
        }
        p.route = mr;
        return p;
    }

    using Done = std::function<void(Answer)>;

    // The handler's answer, or none when it left blocking work: that runs on the pool and
    // hands its answer to `done` there (the I/O thread is free meanwhile).
    std::optional<Answer> run(const Request& req, const MethodRoute& route, PathParams params, Done done) const {
        if (route.on_pool && ctx_.pool) {
            // The request and the connection stay until the answer is sent.
            ctx_.pool->post(Lane::Short, [this, &req, &route, params = std::move(params), done]() mutable {
                if (auto a = run_handler(req, route, std::move(params), done)) done(std::move(*a));
            });
            return std::nullopt;
        }
        return run_handler(req, route, std::move(params), std::move(done));
    }

    std::optional<Answer> run_handler(const Request& req, const MethodRoute& route, PathParams params,
                                      Done done) const {
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view{};
        RequestContext rc{req, path, query, std::move(params), ctx_};
        Response res;
        try {
            res = route.handler(rc);
        } catch (const std::exception& e) {
            return Answer{error_response(internal_error(e.what())), std::nullopt};
        } catch (...) {
            return Answer{empty_response(500), std::nullopt};
        }
        if (!rc.deferred) return Answer{std::move(res), std::nullopt};
        ctx_.pool->post(rc.deferred_lane, [work = std::move(rc.deferred), done = std::move(done)] {
            Answer answer;
            try {
                answer = work();
            } catch (const std::exception& e) {
                answer = Answer{error_response(internal_error(e.what())), std::nullopt};
            } catch (...) {
                answer = Answer{empty_response(500), std::nullopt};  // nothing may escape into the pool's thread
            }
            done(std::move(answer));
        });
        return std::nullopt;
    }

    BlockingPool& pool() const { return *ctx_.pool; }

    // Every answer, refusals and 404s included, carries the cross-origin headers.
    void decorate(Response& res) const {
        res.set(http::field::access_control_allow_origin,
                opts_.allowed_origins.empty() ? kOwnOrigin : opts_.allowed_origins.front());
        auto it = res.find(http::field::vary);
        if (it == res.end() || it->value().empty()) {
            res.set(http::field::vary, kVary);
        } else {
            res.set(http::field::vary,
                    fmt::format("{}, {}", std::string_view(it->value().data(), it->value().size()), kVary));
        }
    }

private:
    static bool has_header_named(const Request& req, std::string_view name) {
        return req.find(boost::beast::string_view(name.data(), name.size())) != req.end();
    }
    static std::string_view header_value(const Request& req, std::string_view name) {
        auto it = req.find(boost::beast::string_view(name.data(), name.size()));
        return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
    }
    static std::string_view header_value(const Request& req, http::field f) { return api::header_value(req, f); }

    Router router_;
    ApiContext& ctx_;
    ServerOptions opts_;
    std::vector<std::string> hosts_;
};

namespace {

class Connection;

// What a connection is doing. At the cap one that is closing anyway goes first, then the
// oldest that has not yet been answered a request with the valid token, whether it waits or
// sends; a busy one never, and one that was answered such a request only by its own limits.
enum class Phase { Closing, Idle, Receiving, Busy };

// Every open connection, so their number stays under the cap.
class ConnectionTable {
public:
    explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

    // Registers a new connection; at the cap another one is closed to make room, and with
    // none that may be closed the new one is refused (false).
    bool admit(const std::shared_ptr<Connection>& c, std::uint64_t& id);
    void set_phase(std::uint64_t id, Phase phase);
    // The connection has been answered a request that carried the valid token.
    void trust(std::uint64_t id);
    void remove(std::uint64_t id);
    std::size_t size() const {
        std::lock_guard g(mu_);
        return entries_.size();
    }
    std::size_t cap() const { return cap_; }

private:
    struct Entry {
        std::weak_ptr<Connection> conn;
        Phase phase = Phase::Idle;
        bool trusted = false;
    };
    const std::size_t cap_;
    mutable std::mutex mu_;
    std::map<std::uint64_t, Entry> entries_;  // in the order they came
    std::uint64_t next_id_ = 1;
};

struct ConnectionLimits {
    std::chrono::milliseconds header, body, idle, write;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket sock, const Dispatcher& d, ConnectionTable& table, ConnectionLimits limits)
        : sock_(std::move(sock)), timer_(sock_.get_executor()), d_(d), table_(table), limits_(limits) {}
    ~Connection() { table_.remove(id_); }

    void start(std::uint64_t id) {
        id_ = id;
        read_header();
    }

    // Ends the connection at once, from any thread (the cap's choice).
    void evict() {
        asio::post(sock_.get_executor(), [self = shared_from_this()] { self->hard_close(); });
    }

private:
    tcp::socket sock_;
    asio::steady_timer timer_;
    const Dispatcher& d_;
    ConnectionTable& table_;
    const ConnectionLimits limits_;
    std::uint64_t id_ = 0;
    std::uint64_t deadline_gen_ = 0;
    bool closed_ = false;

    void set_phase(Phase p) { table_.set_phase(id_, p); }

    // The step under way must end within `limit`, else the connection is closed.
    void arm(std::chrono::milliseconds limit) {
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), gen = ++deadline_gen_](error_code ec) {
            if (ec || gen != self->deadline_gen_) return;
            self->hard_close();
        });
    }
    void disarm() {
        ++deadline_gen_;
        timer_.cancel();
    }

    // Closing the socket ends every operation in flight; their handlers see it closed.
    void hard_close() {
        if (closed_) return;
        closed_ = true;
        disarm();
        error_code ignored;
        sock_.close(ignored);
        table_.remove(id_);
    }
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const MethodRoute* route_ = nullptr;
    PathParams params_;
    bool authenticated_ = false;  // the request under way carried the valid token
    std::optional<Response> res_;
    std::optional<http::response<http::empty_body>> head_res_;
    struct FileStream;
    std::shared_ptr<FileStream> stream_;  // a file answer's body on its way
    static constexpr std::size_t kFilePiece = 512 * 1024;

    void read_header() {
        if (closed_) return;
        if (buf_.size() > 0) return begin_header();  // a pipelined request is here already
        // Nothing is read until a byte comes, so the idle limit and the header limit each
        // measure their own wait.
        set_phase(Phase::Idle);
        arm(limits_.idle);
        sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->close();
            self->begin_header();
        });
    }

    void begin_header() {
        if (closed_) return;
        set_phase(Phase::Receiving);
        arm(limits_.header);
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // The body limit is checked once the route is known (a 415 goes before a 413).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(sock_, buf_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (closed_) return;
        disarm();
        set_phase(Phase::Busy);
        if (ec) {
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == asio::error::operation_aborted)
                return close();
            if (ec == http::error::header_limit) return answer_plain(431, true);
            return answer_plain(400, true);
        }
        Request& req = parser_->get();
        auto p = d_.prepare(req);
        authenticated_ = p.authenticated;
        bool body_pending = !parser_->is_done();
        if (p.early) return send(std::move(*p.early), body_pending);
        route_ = p.route;
        params_ = std::move(p.params);
        if (!body_pending) return dispatch(false);
        auto length = parser_->content_length();
        if (length && *length > kBodyLimit) {
            if (route_->json_body) return send(rejection_response(body_too_large()), true);
            return dispatch(true);  // the body is not needed; drop the connection after answering
        }
        parser_->body_limit(kBodyLimit);
        set_phase(Phase::Receiving);
        arm(limits_.body);
        http::async_read(sock_, buf_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        if (closed_) return;
        disarm();
        set_phase(Phase::Busy);
        if (ec == http::error::body_limit) {
            if (route_->json_body) return send(rejection_response(body_too_large()), true);
            return dispatch(true);
        }
        if (ec) {
            if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::partial_message ||
                ec == asio::error::operation_aborted)
                return close();
            return send(rejection_response(body_unreadable(ec.message())), true);
        }
        dispatch(false);
    }

    void dispatch(bool close_after) {
        // A deferred answer comes back on the pool's thread; the connection goes on on its own
        // executor, as every other step of it does.
        auto later = [self = shared_from_this(), close_after](Answer a) {
            asio::post(self->sock_.get_executor(),
                       [self, close_after, a = std::move(a)]() mutable { self->send(std::move(a), close_after); });
        };
        if (auto a = d_.run(parser_->get(), *route_, std::move(params_), std::move(later)))
            send(std::move(*a), close_after);
    }

    void send(Answer a, bool close_after) {
        if (a.file) return send_file(std::move(a.res), std::move(*a.file), close_after);
        send(std::move(a.res), close_after);
    }

    void answer_plain(unsigned status, bool close_after) {
        // The request could not be parsed; answer without looking at it.
        Response res = empty_response(status);
        d_.decorate(res);
        res.keep_alive(!close_after);
        res.prepare_payload();
        res_ = std::move(res);
        arm(limits_.write);
        http::async_write(sock_, *res_, [self = shared_from_this()](error_code, std::size_t) { self->close(); });
    }

    void send(Response res, bool close_after) {
        const Request& req = parser_->get();
        d_.decorate(res);
        res.version(req.version() == 10 ? 10 : 11);
        res.keep_alive(req.keep_alive() && !close_after);
        res.prepare_payload();
        bool keep = res.keep_alive();
        if (req.method() == http::verb::head) {
            // Same status and headers as GET, no body.
            head_res_.emplace(std::move(res.base()));
            arm(limits_.write);
            http::async_write(sock_, *head_res_, [self = shared_from_this(), keep](error_code ec, std::size_t) {
                self->after_write(ec, keep);
            });
            return;
        }
        res_ = std::move(res);
        arm(limits_.write);
        http::async_write(sock_, *res_, [self = shared_from_this(), keep](error_code ec, std::size_t) {
            self->after_write(ec, keep);
        });
    }

    void after_write(error_code ec, bool keep) {
        disarm();
        res_.reset();
        head_res_.reset();
        stream_.reset();
        if (ec || !keep) return close();
        if (authenticated_) table_.trust(id_);
        read_header();
    }

    // A file answer: the header with the part's length, then the part in pieces, each read on
    // the pool's lane for file reads while the one before it is on its way (two buffers, so
    // memory stays small however long the file, and no I/O thread waits for the disk).
    void send_file(Response res, FileBody body, bool close_after) {
        const Request& req = parser_->get();
        d_.decorate(res);
        res.version(req.version() == 10 ? 10 : 11);
        res.keep_alive(req.keep_alive() && !close_after);
        res.content_length(body.length);
        const bool keep = res.keep_alive();
        head_res_.emplace(std::move(res.base()));
        if (req.method() == http::verb::head || body.length == 0) {
            arm(limits_.write);
            http::async_write(sock_, *head_res_, [self = shared_from_this(), keep](error_code ec, std::size_t) {
                self->after_write(ec, keep);
            });
            return;
        }
        auto s = std::make_shared<FileStream>();
        s->body = std::move(body);
        s->keep = keep;
        s->next = s->body.offset;
        s->unread = s->body.length;
        s->unsent = s->body.length;
        s->piece = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, s->body.length));
        for (auto& b : s->buffers) b.reset(new char[s->piece]);
        stream_ = s;
        read_piece();  // the first piece is read while the header goes out
        s->writing = true;
        arm(limits_.write);
        http::async_write(sock_, *head_res_, [self = shared_from_this(), s](error_code ec, std::size_t) {
            if (self->stream_ != s) return;
            if (ec) return self->abort_file();
            s->writing = false;
            self->write_piece();
        });
    }

    struct FileStream {
        FileBody body;
        bool keep = false;
        std::uint64_t next = 0;    // offset of the next read
        std::uint64_t unread = 0;  // bytes of the part not read yet
        std::uint64_t unsent = 0;  // bytes of the part not written yet
        std::size_t piece = 0;
        std::array<std::unique_ptr<char[]>, 2> buffers;
        std::size_t fill = 0;   // the buffer the next read goes into
        std::size_t ready = 0;  // bytes read into the other buffer, waiting to be written
        bool reading = false;
        bool writing = false;
    };

    // Reads the next piece into the free buffer on the pool, when one is due. The job holds
    // the stream, so its buffer outlives a connection that gives up meanwhile.
    void read_piece() {
        FileStream& s = *stream_;
        if (s.reading || s.unread == 0 || s.ready != 0) return;
        s.reading = true;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.piece, s.unread));
        d_.pool().post(Lane::Read,
                       [self = shared_from_this(), st = stream_, buf = s.buffers[s.fill].get(), at = s.next, n] {
                           const std::size_t got = st->body.file->read_at(buf, n, at);
                           asio::post(self->sock_.get_executor(), [self, st, got, n] {
                               if (self->stream_ == st) self->piece_read(got == n ? got : 0);
                           });
                       });
    }

    void piece_read(std::size_t got) {
        FileStream& s = *stream_;
        s.reading = false;
        if (got == 0) return abort_file();
        s.next += got;
        s.unread -= got;
        s.ready = got;
        s.fill ^= 1;
        if (!s.writing) write_piece();
    }

    void write_piece() {
        FileStream& s = *stream_;
        if (s.unsent == 0) {
            const bool keep = s.keep;
            return after_write({}, keep);
        }
        if (s.ready == 0) return;  // the read in flight writes it when it is in
        const std::size_t n = s.ready;
        char* buf = s.buffers[s.fill ^ 1].get();
        s.ready = 0;
        s.writing = true;
        read_piece();
        arm(limits_.write);  // each piece must go out in time, however long the file
        asio::async_write(sock_, asio::buffer(buf, n),
                          [self = shared_from_this(), st = stream_, n](error_code ec, std::size_t) {
                              if (self->stream_ != st) return;
                              if (ec) return self->abort_file();
                              st->writing = false;
                              st->unsent -= n;
                              self->write_piece();
                          });
    }

    // The header has gone out, so the only way to tell the client is to end the connection.
    // A write still in flight finds the stream gone and stops there (the header it may still
    // be sending lives on with the connection).
    void abort_file() {
        stream_.reset();
        close();
    }

    void close() {
        if (closed_) return;
        set_phase(Phase::Closing);
        arm(kDrainTime);  // a client that never closes its side does not keep the descriptor
        error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_send, ignored);
        // Closing with unread request bytes would reset the connection and could destroy the
        // answer in flight; read a bounded amount first, until the client closes.
        drain_left_ = kDrainLimit;
        drain();
    }

    void drain() {
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
        sock_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec || n >= self->drain_left_) return self->hard_close();
            self->drain_left_ -= n;
            self->drain();
        });
    }

    static constexpr std::size_t kDrainLimit = 8u << 20;
    static constexpr std::chrono::seconds kDrainTime{2};
    std::size_t drain_left_ = 0;
    std::unique_ptr<std::array<char, 16384>> scratch_;
};

bool ConnectionTable::admit(const std::shared_ptr<Connection>& c, std::uint64_t& id) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard g(mu_);
        if (entries_.size() >= cap_) {
            // A kept-alive page between two polls waits as idly as a flood's silent connection,
            // and a flood's one byte looks like a request under way: neither phase tells them
            // apart, an answered request with the token does.
            auto pick = std::find_if(entries_.begin(), entries_.end(),
                                     [](const auto& e) { return e.second.phase == Phase::Closing; });
            if (pick == entries_.end())
                pick = std::find_if(entries_.begin(), entries_.end(),
                                    [](const auto& e) { return !e.second.trusted && e.second.phase != Phase::Busy; });
            if (pick == entries_.end()) return false;
            victim = pick->second.conn.lock();
            entries_.erase(pick);
        }
        id = next_id_++;
        entries_[id] = Entry{c, Phase::Idle, false};
    }
    // Outside the lock: the victim may be gone by now, and its destructor takes the lock.
    if (victim) victim->evict();
    return true;
}

void ConnectionTable::set_phase(std::uint64_t id, Phase phase) {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.phase = phase;
}

void ConnectionTable::trust(std::uint64_t id) {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.trusted = true;
}

void ConnectionTable::remove(std::uint64_t id) {
    std::lock_guard g(mu_);
    entries_.erase(id);
}

// The cap the server keeps: the one asked for, and a quarter of the open-file limit at most.
std::size_t effective_connection_cap(std::size_t asked) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::max<std::size_t>(asked, 1);
    return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 4), 1, std::max<std::size_t>(asked, 1));
}

unsigned default_threads(unsigned asked, unsigned lo, unsigned hi) {
    if (asked) return asked;
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n == 0 ? lo : n, lo, hi);
}

constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

}  // namespace

struct LocalApiServer::Impl {
    std::unique_ptr<BlockingPool> pool;
    ApiContext ctx;
    std::unique_ptr<Dispatcher> dispatcher;
    // Before io: connections still queued in it are destroyed first and leave the table.
    std::unique_ptr<ConnectionTable> connections;
    ConnectionLimits limits{};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    std::chrono::milliseconds accept_backoff{0};
    std::atomic<std::uint64_t> accept_attempts{0};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool stopped = false;

    // One accept outstanding at a time, so the backoff needs no lock.
    void accept() {
        // Each connection on a strand of its own: a file answer has a read and a write in
        // flight at once, and their completions must not run side by side.
        acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket sock) {
            accept_attempts.fetch_add(1, std::memory_order_relaxed);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // A lasting failure (out of file descriptors) leaves the connection queued, and
                // a retry at once fails at once: wait, longer each time, before the next try.
                accept_backoff =
                    accept_backoff.count() == 0 ? kAcceptBackoffFirst : std::min(accept_backoff * 2, kAcceptBackoffMax);
                accept_retry.expires_after(accept_backoff);
                accept_retry.async_wait([this](error_code wait_ec) {
                    if (wait_ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                    accept();
                });
                return;
            }
            accept_backoff = std::chrono::milliseconds{0};
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            auto conn = std::make_shared<Connection>(std::move(sock), *dispatcher, *connections, limits);
            std::uint64_t id = 0;
            if (connections->admit(conn, id)) conn->start(id);
            // else: every connection is busy; this one is closed as it goes out of scope
            accept();
        });
    }
};

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalApiServer::~LocalApiServer() { stop(); }

std::uint16_t LocalApiServer::port() const { return impl_->port; }
BlockingPool& LocalApiServer::pool() { return *impl_->pool; }
std::uint64_t LocalApiServer::accept_attempts() const { return impl_->accept_attempts.load(std::memory_order_relaxed); }
std::size_t LocalApiServer::open_connections() const { return impl_->connections->size(); }
std::size_t LocalApiServer::connection_cap() const { return impl_->connections->cap(); }

void LocalApiServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    asio::post(impl_->io, [impl = impl_.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        impl->accept_retry.cancel();
    });
    impl_->io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->pool->join();
}

std::expected<std::unique_ptr<LocalApiServer>, std::string> LocalApiServer::start(int listen_fd, ApiContext ctx,
                                                                                  ServerOptions opts) {
    return start(listen_fd, std::move(ctx), std::move(opts), build_router());
}

std::expected<std::unique_ptr<LocalApiServer>, std::string> LocalApiServer::start(int listen_fd, ApiContext ctx,
                                                                                  ServerOptions opts, Router router) {
    auto impl = std::make_unique<Impl>();
    impl->pool = std::make_unique<BlockingPool>(default_threads(opts.blocking_threads, 4, 16),
                                                opts.read_threads ? opts.read_threads : 2);
    impl->ctx = std::move(ctx);
    impl->ctx.pool = impl->pool.get();

    error_code ec;
    impl->acceptor.assign(tcp::v4(), listen_fd, ec);
    if (!ec) impl->acceptor.non_blocking(true, ec);
    if (ec) {
        ::close(listen_fd);
        return std::unexpected(fmt::format("failed to convert listener: {}", ec.message()));
    }
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(fmt::format("local_addr: {}", ec.message()));
    impl->port = local.port();
    bool print = opts.print_listening;
    impl->connections = std::make_unique<ConnectionTable>(effective_connection_cap(opts.max_connections));
    impl->limits = {opts.header_timeout, opts.body_timeout, opts.idle_timeout, opts.write_timeout};
    // Two: the handlers here wait for nothing (waiting work goes to the pool), and every further
    // thread idling in the reactor is woken around each of the page's four status polls a second.
    unsigned io_threads = opts.io_threads ? opts.io_threads : 2;
    impl->dispatcher = std::make_unique<Dispatcher>(std::move(router), impl->ctx, std::move(opts), impl->port);
    if (print) {
        std::fprintf(stdout, "[server] listening on http://%s:%u\n", local.address().to_string().c_str(),
                     static_cast<unsigned>(local.port()));
        std::fflush(stdout);
    }
    impl->accept();
    for (unsigned i = 0; i < io_threads; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
    return std::unique_ptr<LocalApiServer>(new LocalApiServer(std::move(impl)));
}

std::unique_ptr<LocalApiServer> start_local_api_or_exit(int listen_fd, ApiContext ctx, ServerOptions opts) {
    auto server = LocalApiServer::start(listen_fd, std::move(ctx), std::move(opts));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        std::exit(1);
    }
    return std::move(*server);
}

std::expected<int, std::string> bind_loopback_listener(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(platform::errno_text(err));
    }
    return fd;
}

}  // namespace kestan::api
