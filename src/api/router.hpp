#pragma once
// A small path router: literal segments, named segments (":name") and one catch-all
// ("*name") at the end. Each path is registered once with the handlers of all its methods.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/blocking_pool.hpp"
#include "api/http.hpp"

namespace kestan::api {

struct ApiContext;

// Path parameters after their types were checked; session_id is the one integer parameter.
struct PathParams {
    std::vector<std::pair<std::string, std::string>> values;  // percent-decoded once
    std::optional<std::int64_t> session_id;

    const std::string* get(std::string_view name) const;
};

// An open file, closed with its last holder.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    // Reads up to `n` bytes at `offset`, past interruptions; fewer only at an error or the
    // file's end (it may have shrunk since it was opened).
    std::size_t read_at(char* buf, std::size_t n, std::uint64_t offset) const;

private:
    int fd_;
};

// A part of a file sent as the body of an answer, read in pieces as the client takes them:
// a long recording is never held in memory.
struct FileBody {
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// An answer, and for a file answer the part of the file that is its body (the response's own
// body is then empty and its Content-Length is the part's).
struct Answer {
    Response res;
    std::optional<FileBody> file;
};

struct RequestContext {
    const Request& req;
    std::string_view path;   // as sent, without the query
    std::string_view query;  // after "?", as sent
    PathParams params;
    const ApiContext& api;
    // Blocking work a handler left for the server (through answer_from_pool): it runs on its
    // lane of the pool and what it returns is the answer; the handler's own result is unused.
    std::function<Answer()> deferred = {};
    Lane deferred_lane = Lane::Long;

    const std::string& body() const { return req.body(); }
    std::int64_t session_id() const { return *params.session_id; }
};

// The answer `work` gives, computed on the blocking pool so that no I/O thread waits for it;
// inline when there is no pool (a handler called directly). `work` must own what it uses: it
// runs after the handler has returned.
Response answer_from_pool(RequestContext& rc, Lane lane, std::function<Response()> work);
// The same for an answer that may be a file part; inline, the part is read into the body.
Response answer_file_from_pool(RequestContext& rc, Lane lane, std::function<Answer()> work);

using Handler = std::function<Response(RequestContext&)>;

struct MethodRoute {
    http::verb method;
    Handler handler;
    bool json_body = false;  // the framework checks Content-Type and the size before the handler
    // The whole handler runs on the pool's short lane, never on an I/O thread: it may wait on
    // a locked database (the writers) or on outside programs.
    bool on_pool = false;
};

MethodRoute get(Handler h);
MethodRoute post(Handler h);
MethodRoute post_json(Handler h);
MethodRoute put_json(Handler h);
MethodRoute patch_json(Handler h);
MethodRoute del(Handler h);
// The same route with its handler on the pool.
MethodRoute pooled(MethodRoute r);

struct RouteEntry {
    std::string pattern;
    std::vector<MethodRoute> methods;
};

class Router {
public:
    // Aborts on a path or method registered twice: the table is fixed at build time.
    void add(RouteEntry route);

    struct Match {
        const RouteEntry* route = nullptr;
        std::vector<std::pair<std::string, std::string>> raw_params;  // name, raw text
    };
    std::optional<Match> match(std::string_view path) const;

    // The Allow value of a route: its methods in registration order, HEAD after GET.
    static std::string allow_header(const RouteEntry& route);
    static const MethodRoute* find_method(const RouteEntry& route, http::verb method);

    const std::vector<RouteEntry>& routes() const { return routes_; }

private:
    struct Compiled {
        std::vector<std::string> segments;
        bool catch_all = false;
    };
    std::vector<RouteEntry> routes_;
    std::vector<Compiled> compiled_;
};

std::string percent_decode(std::string_view s, bool plus_is_space);

// Every decoded key=value pair of the query string, in order, repeats kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);
// The query string as a map of decoded keys; a repeated key keeps its last value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// Numbers in query strings; the error is the reason a refusal names.
std::expected<double, std::string> parse_query_f64(std::string_view text);
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text);

}  // namespace kestan::api
