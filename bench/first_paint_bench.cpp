// Launch to first paint of the real program: starts `kestan` on a private Xvfb display (with
// its own session bus and empty data folders) several times and prints, per launch, when its
// main window was first shown and when the page inside it first painted (anything but the
// web view's blank white below the menu bar), both from the moment of the launch.
//
//   first_paint_bench [path/to/kestan] [launches]
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"

#ifndef KESTAN_PROGRAM
#define KESTAN_PROGRAM "kestan"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


std::string window_name(Display* d, Window w) {
    XTextProperty p;
    std::string out;
    if (XGetWMName(d, w, &p) && p.value) {
        out.assign(reinterpret_cast<char*>(p.value), p.nitems);
        XFree(p.value);
    }
    return out;
}

// The viewable top-level window titled "Kestan" (with or without a window manager's frame).
std::optional<Window> find_main(Display* d, Window w, int depth = 0) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (window_name(d, children[i]) == "Kestan") found = children[i];
        else if (depth < 2) found = find_main(d, children[i], depth + 1);
    }
    if (children) XFree(children);
    return found;
}

// Share of the pixels below the menu bar that are not the blank page's white.
double painted_share(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.width < 50 || a.height < 120) return 0;
    const int top = 60;  // below the menu bar
    XImage* img = XGetImage(d, w, 0, top, a.width, a.height - top, AllPlanes, ZPixmap);
    if (!img) return 0;
    long other = 0, all = 0;
    for (int y = 0; y < img->height; y += 4) {
        for (int x = 0; x < img->width; x += 4) {
            ++all;
            if ((XGetPixel(img, x, y) & 0xffffff) != 0xffffff) ++other;
        }
    }
    XDestroyImage(img);
    return all ? static_cast<double>(other) / all : 0;
}

int x_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go while we look

struct Launch {
    double window_s = -1;
    double paint_s = -1;
};

Launch launch_once(const std::string& program, const std::string& display, const std::string& bus) {
    fs::path dir = fs::temp_directory_path() / ("kestan-first-paint-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"home", "xdg", "run"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::vector<std::string> env = {
        "HOME=" + (dir / "home").string(),  "XDG_DATA_HOME=" + (dir / "xdg").string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(), "DISPLAY=" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,  "LANG=en_US.UTF-8",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1",
        "NO_AT_BRIDGE=1",                   "GTK_A11Y=none",
        "KESTAN_AI_SERVER_URL=http://127.0.0.1:9"};
    Display* d = XOpenDisplay(display.c_str());
    Launch out;
    if (!d) return out;
    XSetErrorHandler(x_errors);
    const auto t0 = Clock::now();
    pid_t pid = kestan::testing::spawn_tied({program}, -1, env);
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    while (since() < 30) {
        if (auto w = find_main(d, DefaultRootWindow(d))) {
            if (out.window_s < 0) out.window_s = since();
            if (painted_share(d, *w) > 0.02) {
                out.paint_s = since();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    XCloseDisplay(d);
    fs::remove_all(dir);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : KESTAN_PROGRAM;
    const int launches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    pid_t xvfb = -1, bus_pid = -1;
    std::string number = kestan::testing::spawn_reporting(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, &xvfb);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string display = ":" + number;
    std::string bus = kestan::testing::spawn_reporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, &bus_pid);
    if (bus.empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    std::printf("program: %s\n", program.c_str());
    std::vector<double> windows, paints;
    for (int i = 0; i < launches; ++i) {
        Launch l = launch_once(program, display, bus);
        std::printf("launch %d: window shown %.3f s, first paint %.3f s\n", i + 1, l.window_s, l.paint_s);
        std::fflush(stdout);
        if (l.window_s >= 0) windows.push_back(l.window_s);
        if (l.paint_s >= 0) paints.push_back(l.paint_s);
    }
    std::printf("median of %d: window shown %.3f s, first paint %.3f s\n", launches, median(windows), median(paints));
    ::kill(bus_pid, SIGTERM);
    ::kill(xvfb, SIGTERM);
    ::waitpid(bus_pid, nullptr, 0);
    ::waitpid(xvfb, nullptr, 0);
    return paints.size() == static_cast<std::size_t>(launches) ? 0 : 1;
}
