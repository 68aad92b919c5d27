// The main page in the program's own engine: the built pages in a real WebKitGTK window of the
// program's shell, on a private Xvfb display, against the pages' fake API
// (ui/bench/webkit-api.js: the page tests' session list, long transcript and AI result), with
// real input (xdotool: clicks, keys, the wheel). The figures come from inside the page: a chain
// of 16 ms timers whose lateness gives the longest task and the time blocked, and watches run at
// every frame that note when a text first shows on screen or a part of the page changes.
//
//   build/bench/webkit_pages_bench [--lines=10000,40000,100000] [--find-lines=40000]
//       [--common-lines=10000] [--sessions=2000,10000] [--ai-kb=200] [--only=open,find,common,list,ai]
//       [--shots=DIR]
//
// --shots=DIR also writes screenshots of the window to DIR (a full disk, names with the merge's
// marks and an interrupted job, in English and Arabic); --only=none --shots=DIR writes only them.
//
// KESTAN_UI_DIST names the built pages (default: this source tree's ui/dist), so another build
// of the pages is measured without rebuilding the bench; KESTAN_NODE the node program (default:
// node on the path). The bench starts its own Xvfb display and D-Bus bus (nothing needs to be
// running); on a bigger machine `taskset -c 0,1` measures on two cores as a small one has them.
//
// What the figures mean:
// - first lines: from the click on the session's row to the first frame with the transcript's
//   first line on screen; last line reachable: from the click to the first frame with the last
//   line's text at the bottom of the view, the view scrolled to its end (as End or a dragged
//   scroll bar does) at once and then every 2 s until it shows (so within 2 s while the page is
//   still building; each probe forces a layout of what it built meanwhile, reported as the
//   watch's own work).
// - longest task: the most a 16 ms timer came late; blocked in all: the sum of every lateness
//   over 50 ms, from the click until the page has been quiet for 1.5 s.
// - a keystroke: from the key press to the first frame where the find bar's count (or the
//   session list) changed; marks: the <mark> elements in the document.
// The page is read through `#sessions [data-id]`, `.transcript-chat-list`, the find bar's ids
// and `#session-ai-tab-strip`: a change to those names must be followed here.
#include <brotli/encode.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_probe.hpp"
#include "shell/windows.hpp"
#include "support/desktop_session.hpp"
#include "support/window_manager.hpp"

#ifndef KESTAN_BENCH_UI_DIR
#define KESTAN_BENCH_UI_DIR "ui"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestan::core::json;

constexpr const char* kToken = "token-of-the-bench";

// The pages of a folder as a table the shell serves, compressed as the build embeds them.
class FolderPages {
public:
    explicit FolderPages(const fs::path& dir) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
            std::size_t size = packed.size();
            if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(packed.data())))
                continue;
            packed.resize(size);
            files_.push_back({"/" + fs::relative(e.path(), dir).generic_string(), std::move(packed)});
        }
        std::sort(files_.begin(), files_.end());
        for (const auto& [path, packed] : files_) assets_.push_back({path, packed});
        table_.assets = assets_;
    }
    const kestan::shell::AssetTable& table() const { return table_; }
    bool has(std::string_view path) const {
        return std::any_of(files_.begin(), files_.end(), [&](const auto& f) { return f.first == path; });
    }

private:
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<kestan::shell::EmbeddedAsset> assets_;
    kestan::shell::AssetTable table_;
};

// The page's side of the measures, installed once per page.
constexpr const char* kProbe = R"JS(
if (!window.__pb) {
  const epoch = () => performance.timeOrigin + performance.now();
  const pb = { gaps: [], running: false, lastTick: 0, lastLate: 0, watches: {}, open: null };
  window.__pb = pb;
  pb.scrollerOf = (el) => {
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      const o = getComputedStyle(e).overflowY;
      if (o === "auto" || o === "scroll") return e;
    }
    return document.scrollingElement;
  };
  // Whether `marker` shows in the top or bottom 240 px of a view (what is on screen, whatever
  // the document holds beyond it).
  pb.shows = (view, marker, part) => {
    const r = view.getBoundingClientRect();
    const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, innerHeight);
    const left = Math.max(r.left, 0), right = Math.min(r.right, innerWidth);
    if (bottom - top < 4 || right - left < 4) return false;
    const from = part === "bottom" ? Math.max(top, bottom - 240) : top;
    const to = part === "top" ? Math.min(bottom, top + 240) : bottom;
    for (let y = from + 3; y < to; y += 14) {
      for (const f of [0.12, 0.35, 0.5, 0.65, 0.88]) {
        let el = document.elementFromPoint(left + (right - left) * f, y);
        for (let up = 0; el && up < 3 && view.contains(el); up += 1, el = el.parentElement) {
          const t = el.textContent;
          if (t.length > 4000) break;
          if (t.includes(marker)) return true;
        }
      }
    }
    return false;
  };
  pb.start = () => {
    pb.gaps = [];
    pb.running = true;
    pb.lastTick = performance.now();
    pb.lastLate = pb.lastTick;
    const tick = () => {
      if (!pb.running) return;
      const now = performance.now();
      const late = now - pb.lastTick - 16;
      pb.gaps.push(late);
      if (late > 50) pb.lastLate = now;
      pb.lastTick = now;
      setTimeout(tick, 16);
    };
    setTimeout(tick, 16);
  };
  // How long no timer has come more than 50 ms late (none while one is late now).
  pb.quietMs = () => {
    const now = performance.now();
    return now - pb.lastTick - 16 > 50 ? 0 : now - pb.lastLate;
  };
  pb.stop = () => {
    pb.running = false;
    // The timer still waiting counts too: a page busy all along has had no tick at all.
    pb.gaps.push(Math.max(0, performance.now() - pb.lastTick - 16));
    let longest = 0, blocked = 0;
    for (const g of pb.gaps) {
      longest = Math.max(longest, g);
      if (g > 50) blocked += g;
    }
    return { longest, blocked, ticks: pb.gaps.length };
  };
  // The transcript's view: first its first line on screen; then every 2 s (at once the first
  // time) scrolled to the bottom, as End or a dragged scroll bar does, until its last line shows
  // there within five frames. Only the probes force a layout of what the page built meanwhile.
  pb.watchOpen = (first, last) => {
    const w = (pb.open = { first: null, last: null, stopped: false, cost: 0, longest: 0, probes: 0 });
    let next = 0, looking = 0;
    const look = () => {
      // The view that scrolls the lines, wherever the page puts it around them.
      const line = document.querySelector(".transcript-message") ?? document.querySelector(".transcript-chat-list");
      const view = line && pb.scrollerOf(line);
      if (!view) return;
      if (w.first === null) {
        if (first !== null && !pb.shows(view, first, "top")) return;
        w.first = epoch();
      }
      if (looking > 0) {
        if (pb.shows(view, last, "bottom")) w.last = epoch();
        else if (--looking === 0) next = performance.now() + 2000;
      } else if (performance.now() >= next) {
        view.scrollTop = view.scrollHeight;
        w.probes += 1;
        looking = 5;
      }
    };
    const frame = () => {
      if (w.stopped) return;
      const began = performance.now();
      look();
      const spent = performance.now() - began;
      w.cost += spent;
      w.longest = Math.max(w.longest, spent);
      if (w.last === null) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  };
  pb.signatures = {
    meta: () => document.getElementById("session-content-search-meta")?.textContent ?? "",
    // The rows' scroll height and the first rows' ids, whether the page builds every row or
    // only those near the view.
    list: () => {
      const rows = [];
      for (let r = document.querySelector("#sessions [data-id]"); r && rows.length < 12; r = r.nextElementSibling)
        if (r.dataset.id !== undefined) rows.push(r);
      const v = rows.length ? pb.scrollerOf(rows[0]) : null;
      return `${v ? v.scrollHeight : 0}|${rows.map((r) => r.dataset.id).join(",")}`;
    },
    ai: () => {
      const r = document.getElementById("session-ai-tab-panels-root");
      return r && r.textContent.includes("End of the minutes.") ? "shown" : "";
    },
  };
  // Every change of a part, at the frame it first showed.
  pb.watch = (name) => {
    const sig = pb.signatures[name];
    const w = (pb.watches[name] = { changes: [{ at: epoch(), sig: sig() }], stopped: false });
    const frame = () => {
      if (w.stopped) return;
      const s = sig();
      if (s !== w.changes[w.changes.length - 1].sig) w.changes.push({ at: epoch(), sig: s });
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  };
  pb.unwatch = (name) => {
    if (pb.watches[name]) pb.watches[name].stopped = true;
  };
  pb.rect = (selector, text) => {
    const all = [...document.querySelectorAll(selector)];
    const el = text ? all.find((e) => e.textContent.includes(text)) : all[0];
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) } : null;
  };
}
return true;
)JS";

// Each step on standard error with KESTAN_BENCH_VERBOSE set, to see where a run waits.
void step(const std::string& what) {
    static const bool verbose = std::getenv("KESTAN_BENCH_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "  . %s\n", what.c_str());
}

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pages' fake API with its sessions, as a child of the bench.
class FakeApi {
public:
    FakeApi(int sessions, int lines, int result_kb, const std::string& scene = "") {
        const char* node = std::getenv("KESTAN_NODE");
        std::string why;
        std::string port = kestan::testing::spawn_reporting(
            {node && *node ? node : "node", std::string(KESTAN_BENCH_UI_DIR) + "/bench/webkit-api.js", kToken,
             std::to_string(sessions), std::to_string(lines), std::to_string(result_kb), scene},
            &pid_, &why);
        port_ = static_cast<std::uint16_t>(std::atoi(port.c_str()));
        if (!port_) std::fprintf(stderr, "the fake API did not start: %s\n", why.c_str());
    }
    ~FakeApi() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeApi(const FakeApi&) = delete;
    FakeApi& operator=(const FakeApi&) = delete;
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The main window over one fake API, driven from the bench's own thread.
class MainWindow {
public:
    MainWindow(kestan::shell::GtkShell& shell, const FakeApi& api, const std::string& language = "en")
        : shell_(shell), probe_(shell) {
        kestan::shell::WindowOptions o;
        o.label = "main";
        o.title = "Kestan";
        o.page = "index.html";
        o.width = 1200;
        o.height = 800;
        o.init_script =
            kestan::shell::build_init_script(api.port(), kToken, "http://127.0.0.1:9", language, std::nullopt);
        if (auto r = shell_.create_window(o); !r) std::fprintf(stderr, "no window: %s\n", r.error().c_str());
        (void)shell_.show_window("main");
    }
    ~MainWindow() { (void)shell_.close_window("main"); }
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Runs an async function body in the page; null when it failed or took longer than `limit`.
    json script(const std::string& body, std::chrono::seconds limit = 300s) {
        step(body.substr(0, 100));
        auto done = std::make_shared<std::promise<json>>();
        auto result = done->get_future();
        probe_.run_page_script("main", body,
                               [done](std::expected<json, std::string> r) { done->set_value(r ? *r : json()); });
        if (result.wait_for(limit) != std::future_status::ready) return json();
        return result.get();
    }
    bool wait_for(const std::string& body, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (script(body, limit) == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The page shows its list and the probe is in.
    bool ready(std::chrono::seconds limit = 180s) {
        if (!wait_for("return !!document.querySelector('#sessions [data-id]');", limit)) return false;
        std::this_thread::sleep_for(800ms);
        return script(kProbe) == true;
    }
    std::string xid() const { return std::to_string(probe_.x11_window_id("main")); }
    bool screenshot(const fs::path& png) { return probe_.save_screenshot("main", png); }
    // Real input through the X server, with the window focused.
    void xdotool(const std::string& args) {
        step("xdotool " + args);
        (void)kestan::testing::x11_command("xdotool windowfocus --sync " + xid() + " " + args + " 2>/dev/null");
    }
    // Clicks the middle of the first element of `selector` (holding `text`); its time.
    std::optional<double> click(const std::string& selector, const std::string& text = "") {
        json at = script("return __pb.rect(" + json(selector).dump() + ", " + json(text).dump() + ");");
        if (!at.is_object()) return std::nullopt;
        std::string move = "mousemove --window " + xid() + " " + std::to_string(at["x"].get<int>()) + " " +
                           std::to_string(at["y"].get<int>());
        xdotool(move);
        const double t = epoch_ms();
        xdotool("click 1");
        return t;
    }
    double key(const std::string& keys) {
        const double t = epoch_ms();
        xdotool("key " + keys);
        return t;
    }
    // Waits until the page has had no task over 50 ms for `quiet`.
    void settle(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            json q = script("return __pb.quietMs();");
            if (q.is_number() && q.get<double>() >= static_cast<double>(quiet.count())) return;
            std::this_thread::sleep_for(200ms);
        }
    }
    // The first change of a watched part after `after`, as ms after it; -1 when none came.
    double change_after(const std::string& name, double after, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            json at = script("const w = __pb.watches." + name + "; const c = w && w.changes.find((c) => c.at > " +
                             std::to_string(after) + "); return c ?? null;");
            if (at.is_object()) {
                step("changed to " + at["sig"].dump());
                return at["at"].get<double>() - after;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    // The last change of a watched part, as ms after `after`; -1 when none.
    double last_change(const std::string& name, double after) {
        json at =
            script("const c = __pb.watches." + name + ".changes; return c.length > 1 ? c[c.length - 1].at : null;");
        return at.is_number() ? at.get<double>() - after : -1;
    }
    // Waits until a watched part has not changed for `still`.
    void still(const std::string& name, std::chrono::milliseconds still, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            json q = script("const c = __pb.watches." + name +
                            ".changes; return performance.timeOrigin + performance.now() - c[c.length - 1].at;");
            if (q.is_number() && q.get<double>() >= static_cast<double>(still.count())) return;
            std::this_thread::sleep_for(200ms);
        }
    }
    struct Tasks {
        double longest = -1, blocked = -1;
    };
    Tasks stop() {
        json r = script("return __pb.stop();");
        if (!r.is_object()) return {};
        return {r["longest"].get<double>(), r["blocked"].get<double>()};
    }

private:
    kestan::shell::GtkShell& shell_;
    kestan::shell::GtkShellProbe probe_;
};

std::string ms(double v) {
    if (v < 0) return "n/a";
    char b[32];
    std::snprintf(b, sizeof b, "%.0f ms", v);
    return b;
}

// The text of the transcript's last line (ui/tests/support/long-transcript.js).
std::string last_line_marker(int lines) {
    const int i = lines - 1;
    return i % 25 == 0 ? "item " + std::to_string(i) : "(" + std::to_string(i) + ")";
}

struct Row {
    std::string what, figure;
};
std::vector<Row> rows;
void report(const std::string& what, const std::string& figure) {
    rows.push_back({what, figure});
    std::printf("%s: %s\n", what.c_str(), figure.c_str());
    std::fflush(stdout);
}

void open_transcript(kestan::shell::GtkShell& shell, int lines) {
    FakeApi api(3, lines, 0);
    MainWindow w(shell, api);
    if (!w.ready()) return report("open " + std::to_string(lines) + " lines", "the page did not start");
    w.script("__pb.start(); __pb.watchOpen('item 0', " + json(last_line_marker(lines)).dump() + "); return true;");
    auto clicked = w.click("#sessions [data-id=\"1\"]");
    if (!clicked) return report("open " + std::to_string(lines) + " lines", "no row to click");
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    json open;
    while (std::chrono::steady_clock::now() < deadline) {
        open = w.script("return __pb.open;");
        if (open.is_object() && open["last"].is_number()) break;
        std::this_thread::sleep_for(250ms);
    }
    w.settle(1500ms, 120s);
    auto tasks = w.stop();
    w.script("__pb.open.stopped = true; return true;");
    json in_doc = w.script("return document.querySelectorAll('.transcript-message').length;");
    const auto cost = [&](const char* k) { return open.is_object() ? open[k].get<double>() : -1; };
    const auto at = [&](const char* k) {
        return open.is_object() && open[k].is_number() ? open[k].get<double>() - *clicked : -1;
    };
    report("open " + std::to_string(lines) + " lines",
           "first lines " + ms(at("first")) + ", last line reachable " + ms(at("last")) + ", longest task " +
               ms(tasks.longest) + ", blocked in all " + ms(tasks.blocked) + ", lines in the document " +
               in_doc.dump() + " (the watch's own work: " + ms(cost("cost")) + ", at most " + ms(cost("longest")) +
               " a frame)");
}

// Types `word` into the find bar key by key, each once the one before was answered.
std::string type_in_find_bar(MainWindow& w, const std::string& word) {
    std::string out;
    for (char c : word) {
        const double t = w.key(std::string(1, c));
        out += (out.empty() ? "" : ", ") + ms(w.change_after("meta", t, 180s));
        std::this_thread::sleep_for(150ms);
    }
    return out;
}

void find_bar(kestan::shell::GtkShell& shell, int lines) {
    FakeApi api(3, lines, 0);
    MainWindow w(shell, api);
    const std::string name = "find bar at " + std::to_string(lines) + " lines";
    if (!w.ready()) return report(name, "the page did not start");
    w.script("__pb.start(); __pb.watch('meta'); return true;");
    auto clicked = w.click("#sessions [data-id=\"1\"]");
    if (!clicked) return report(name, "no row to click");
    // 3 s after the click, whatever the page is doing.
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<long long>(*clicked) + 3000)));
    w.key("ctrl+f");
    std::this_thread::sleep_for(300ms);
    std::string during = type_in_find_bar(w, "quok");
    w.settle(1500ms, 240s);
    auto t1 = w.stop();
    report(name + ", typed 3 s after the click (\"quok\", each key)",
           during + "; longest task " + ms(t1.longest) + ", blocked " + ms(t1.blocked));
    // The same word again once every line is reachable and the page is quiet.
    w.key("ctrl+a BackSpace");
    w.script("__pb.start(); __pb.watchOpen(null, " + json(last_line_marker(lines)).dump() + "); return true;");
    w.wait_for("return __pb.open.last !== null;", 300s);
    w.settle(1500ms, 240s);
    w.stop();
    w.script("__pb.start(); return true;");
    std::string after = type_in_find_bar(w, "quok");
    w.settle(1500ms, 240s);
    auto t2 = w.stop();
    report(name + ", typed after the build",
           after + "; longest task " + ms(t2.longest) + ", blocked " + ms(t2.blocked));
}

void common_word(kestan::shell::GtkShell& shell, int lines) {
    FakeApi api(3, lines, 0);
    MainWindow w(shell, api);
    const std::string name = "\"the\" in the find bar at " + std::to_string(lines) + " lines";
    if (!w.ready()) return report(name, "the page did not start");
    w.script("__pb.start(); __pb.watchOpen('item 0', " + json(last_line_marker(lines)).dump() + "); return true;");
    if (!w.click("#sessions [data-id=\"1\"]")) return report(name, "no row to click");
    w.wait_for("return __pb.open.last !== null;", 300s);
    w.settle(1500ms, 240s);
    w.stop();
    w.key("ctrl+f");
    std::this_thread::sleep_for(500ms);
    w.script("__pb.start(); __pb.watch('meta'); return true;");
    // Typed at a typist's pace; the answer is the count's last change (a word this common may
    // show the same capped count after each letter).
    const double typed = epoch_ms();
    w.xdotool("type --delay 120 the");
    w.still("meta", 1500ms, 240s);
    json last = w.script("const c = __pb.watches.meta.changes; return c[c.length - 1].at;");
    const std::string keys = last.is_number() ? ms(last.get<double>() - typed) : "n/a";
    w.settle(1500ms, 120s);
    auto t = w.stop();
    json marks = w.script(
        "return { marks: document.querySelectorAll('mark').length, "
        "count: document.getElementById('session-content-search-meta')?.textContent ?? '' };");
    report(name, "answered " + keys + " after the first key; " + (marks.is_object() ? marks["marks"].dump() : "?") +
                     " marks (" + (marks.is_object() ? marks["count"].get<std::string>() : "?") + "), longest task " +
                     ms(t.longest) + ", blocked " + ms(t.blocked));
}

void session_list(kestan::shell::GtkShell& shell, int sessions) {
    FakeApi api(sessions, 0, 0);
    MainWindow w(shell, api);
    const std::string name = "session list of " + std::to_string(sessions);
    if (!w.ready()) return report(name, "the page did not start");
    if (!w.click("#session-list-search-input")) return report(name, "no filter box");
    // The page left alone (the status poll and the full refresh go on) for a baseline.
    std::this_thread::sleep_for(500ms);
    w.script("__pb.start(); return true;");
    std::this_thread::sleep_for(3s);
    auto idle = w.stop();
    // Each window runs from the key to the list being still for a second; the page's own
    // background work (a refresh every 10 s) falls inside it as it would for a person.
    w.script("__pb.start(); __pb.watch('list'); return true;");
    const double typed = w.key("1");
    const double filtered = w.change_after("list", typed, 180s);
    w.still("list", 1000ms, 120s);
    const double filtered_all = w.last_change("list", typed);
    auto t1 = w.stop();
    w.script("__pb.start(); return true;");
    w.key("ctrl+a");
    const double cleared_at = w.key("BackSpace");
    const double cleared = w.change_after("list", cleared_at, 180s);
    w.still("list", 1000ms, 120s);
    const double cleared_all = w.last_change("list", cleared_at);
    auto t2 = w.stop();
    w.script("__pb.unwatch('list'); return true;");
    // The wheel over the middle of the list: 40 notches, 30 ms apart, and a second after them.
    json at = w.script("return __pb.rect('#sessions');");
    if (at.is_object())
        w.xdotool("mousemove --window " + w.xid() + " " + std::to_string(at["x"].get<int>()) + " " +
                  std::to_string(at["y"].get<int>()));
    std::this_thread::sleep_for(300ms);
    w.script("__pb.start(); return true;");
    w.xdotool("click --repeat 40 --delay 30 5");
    std::this_thread::sleep_for(1s);
    auto t3 = w.stop();
    json moved = w.script("return __pb.scrollerOf(document.querySelector('#sessions [data-id]')).scrollTop;");
    report(name, "left alone 3 s: longest task " + ms(idle.longest) + "; filter keystroke: first change " +
                     ms(filtered) + ", list still after " + ms(filtered_all) + " (longest task " + ms(t1.longest) +
                     "); clearing: first change " + ms(cleared) + ", list still after " + ms(cleared_all) +
                     " (longest task " + ms(t2.longest) + "); wheel scroll: longest gap " + ms(t3.longest) +
                     ", blocked " + ms(t3.blocked) + ", scrolled to " + moved.dump() + " px");
}

void ai_result(kestan::shell::GtkShell& shell, int kb) {
    FakeApi api(3, 0, kb);
    MainWindow w(shell, api);
    const std::string name = "a " + std::to_string(kb) + " kB AI result";
    if (!w.ready()) return report(name, "the page did not start");
    if (!w.click("#sessions [data-id=\"2\"]")) return report(name, "no row to click");
    if (!w.wait_for("return !!__pb.rect('#session-ai-tab-strip [role=tab], #session-ai-tab-strip button', 'Minutes');",
                    120s))
        return report(name, "no tab of the result");
    w.script("__pb.start(); return true;");
    w.settle(1000ms, 60s);
    w.stop();
    w.script("__pb.start(); __pb.watch('ai'); return true;");
    auto clicked = w.click("#session-ai-tab-strip [role=tab], #session-ai-tab-strip button", "Minutes");
    const double shown = clicked ? w.change_after("ai", *clicked, 180s) : -1;
    w.settle(1000ms, 120s);
    auto t = w.stop();
    report(name, "opened in " + ms(shown) + ", longest task " + ms(t.longest) + ", blocked " + ms(t.blocked));
}

// Screenshots of the window for a person to look at: a full disk, and the merge's marks and an
// interrupted job in English and Arabic.
void screenshots(kestan::shell::GtkShell& shell, const fs::path& dir) {
    fs::create_directories(dir);
    struct Shot {
        const char* scene;
        const char* language;
        const char* file;
    };
    for (const Shot& shot : {Shot{"full-disk", "en", "full-disk-en.png"}, Shot{"full-disk", "ar", "full-disk-ar.png"},
                             Shot{"marks", "en", "marks-en.png"}, Shot{"marks", "ar", "marks-ar.png"}}) {
        FakeApi api(8, 0, 0, shot.scene);
        MainWindow w(shell, api, shot.language);
        const fs::path png = dir / shot.file;
        if (!w.ready()) {
            report(png.string(), "the page did not start");
            continue;
        }
        if (std::string(shot.scene) == "marks") {
            w.click("#sessions [data-id=\"1\"]");
            w.wait_for("return !!document.querySelector('.transcript-chat-list');", 60s);
        } else {
            w.wait_for("return getComputedStyle(document.getElementById('warning-banner')).display === 'flex';", 60s);
        }
        std::this_thread::sleep_for(1500ms);
        report(png.string(), w.screenshot(png) ? "written" : "not written");
    }
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> out;
    std::stringstream in(list);
    for (std::string n; std::getline(in, n, ',');)
        if (std::atoi(n.c_str()) > 0) out.push_back(std::atoi(n.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> lines = {10000, 40000, 100000}, sessions = {2000, 10000};
    int find_lines = 40000, common_lines = 10000, ai_kb = 200;
    std::string only = "open,find,common,list,ai";
    fs::path shots;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            std::string prefix = std::string("--") + name + "=";
            if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
            return std::nullopt;
        };
        if (auto v = value("lines"))
            lines = numbers(*v);
        else if (auto v = value("sessions"))
            sessions = numbers(*v);
        else if (auto v = value("find-lines"))
            find_lines = std::atoi(v->c_str());
        else if (auto v = value("common-lines"))
            common_lines = std::atoi(v->c_str());
        else if (auto v = value("ai-kb"))
            ai_kb = std::atoi(v->c_str());
        else if (auto v = value("only"))
            only = *v;
        else if (auto v = value("shots"))
            shots = *v;
        else {
            std::fprintf(stderr, "unknown argument %s (see the header of webkit_pages_bench.cpp)\n", a.c_str());
            return 2;
        }
    }
    const auto wanted = [&](const char* part) {
        return ("," + only + ",").find("," + std::string(part) + ",") != std::string::npos;
    };
    const char* dist_env = std::getenv("KESTAN_UI_DIST");
    const fs::path dist = dist_env && *dist_env ? fs::path(dist_env) : fs::path(KESTAN_BENCH_UI_DIR) / "dist";
    FolderPages pages(dist);
    if (!pages.has("/index.html")) {
        std::fprintf(stderr, "no built pages in %s (KESTAN_UI_DIST)\n", dist.c_str());
        return 1;
    }
    const auto& desktop = kestan::testing::desktop_session();
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::printf("WebKitGTK %u.%u.%u on %s, pages from %s\n", webkit_get_major_version(), webkit_get_minor_version(),
                webkit_get_micro_version(), desktop.display.c_str(), dist.c_str());
    std::fflush(stdout);

    kestan::shell::GtkShellOptions options;
    options.assets = &pages.table();
    kestan::shell::GtkShell shell(std::move(options));
    // The bridge answers as the pages' fake shell does.
    shell.set_command_handler([](const std::string& command, const json& args) -> kestan::shell::CommandResult {
        if (command != "ipc_invoke") return std::nullopt;
        if (args.value("channel", "") == "ui-prefs:get") return std::expected<json, std::string>(json::object());
        return std::expected<json, std::string>(json{{"ok", true}});
    });
    std::thread worker;
    auto code = shell.run(
        [&]() -> std::expected<void, std::string> {
            worker = std::thread([&] {
                if (wanted("open"))
                    for (int n : lines) open_transcript(shell, n);
                if (wanted("find")) find_bar(shell, find_lines);
                if (wanted("common")) common_word(shell, common_lines);
                if (wanted("list"))
                    for (int n : sessions) session_list(shell, n);
                if (wanted("ai")) ai_result(shell, ai_kb);
                if (!shots.empty()) screenshots(shell, shots);
                shell.request_exit(0);
            });
            return {};
        },
        [](kestan::shell::RunEvent&) {});
    if (worker.joinable()) worker.join();
    std::printf("\n| in WebKitGTK | figures |\n|---|---|\n");
    for (const auto& r : rows) std::printf("| %s | %s |\n", r.what.c_str(), r.figure.c_str());
    return code ? *code : 1;
}
