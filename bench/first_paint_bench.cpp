// Launch to first paint of the real program: starts `kestan` on a private Xvfb display (with
// its own session bus and empty data folders) several times and prints, per launch, when its
// main window was first shown and when the page inside it first painted (below the menu bar,
// anything but the blank web view's white, the black of a frame not drawn yet and GTK's own
// window background), both from the moment of the launch.
//
//   first_paint_bench [path/to/kestan [path/to/other/kestan]] [launches] [--wm] [--desktop]
//
// Given two programs (a build before a change and one after), it launches them in turn on the
// same display and prints the figures of each.
//
// --wm runs openbox on the display, as a person's desktop has; --desktop leaves the
// accessibility bridge and the GL choice as a desktop session has them, instead of turning
// them off as the tests do.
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
#include "support/window_manager.hpp"
#include "x11_windows.hpp"

#ifndef KESTAN_PROGRAM
#define KESTAN_PROGRAM "kestan"
#endif

namespace {

namespace fs = std::filesystem;
using kestan::bench::find_main;
using Clock = std::chrono::steady_clock;

// The window's own background (GTK's Adwaita), which shows through where the web view has not
// drawn yet.
constexpr unsigned long kGtkWindowBackground = 0xf6f5f4;

// Share of the pixels below the menu bar that are neither the blank page's white, the black of a
// client area not drawn yet (under a window manager) nor the window's own background. Only every
// 12th row is read: copying the whole window a hundred times a second kept the X server and this
// process busy enough to slow the program being measured.
double painted_share(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.width < 50 || a.height < 120) return 0;
    const int top = 60;  // below the menu bar
    long other = 0, all = 0;
    for (int y = top; y < a.height; y += 12) {
        XImage* img = XGetImage(d, w, 0, y, a.width, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        for (int x = 0; x < img->width; x += 4) {
            ++all;
            const unsigned long px = XGetPixel(img, x, 0) & 0xffffff;
            if (px != 0xffffff && px != 0 && px != kGtkWindowBackground) ++other;
        }
        XDestroyImage(img);
    }
    return all ? static_cast<double>(other) / all : 0;
}

int x_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go while we look

struct Launch {
    double window_s = -1;
    double paint_s = -1;
};

Launch launch_once(const std::string& program, const std::string& display, const std::string& bus, bool desktop) {
    fs::path dir = fs::temp_directory_path() / ("kestan-first-paint-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"home", "xdg", "run"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::vector<std::string> env = {
        "HOME=" + (dir / "home").string(),           "XDG_DATA_HOME=" + (dir / "xdg").string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(), "DISPLAY=" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,           "LANG=en_US.UTF-8",
        "KESTAN_AI_SERVER_URL=http://127.0.0.1:9"};
    if (!desktop) {
        for (const char* e :
             {"WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1", "NO_AT_BRIDGE=1", "GTK_A11Y=none"})
            env.push_back(e);
    }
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
    std::error_code ec;  // the web engine's helpers may still be leaving
    fs::remove_all(dir, ec);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> programs;
    int launches = 5;
    bool wm = false, desktop = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--wm")
            wm = true;
        else if (a == "--desktop")
            desktop = true;
        else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos)
            launches = std::max(1, std::atoi(a.c_str()));
        else
            programs.push_back(a);
    }
    if (programs.empty()) programs.push_back(KESTAN_PROGRAM);
    const auto& session = kestan::testing::desktop_session();
    if (desktop) {
        for (const char* e : {"WEBKIT_DISABLE_DMABUF_RENDERER", "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE", "GTK_A11Y"})
            ::unsetenv(e);
    }
    std::optional<kestan::testing::WindowManager> manager;
    if (wm) {
        manager.emplace();
        if (!manager->ready()) {
            std::fprintf(stderr, "openbox did not start\n");
            return 1;
        }
    }
    std::printf("%s%s\n", wm ? "openbox" : "no window manager", desktop ? ", desktop environment" : "");
    // Two programs (a build before and after a change) take turns on the same display, so both
    // meet the same machine; the first launch of a display (its helpers still starting) is left out.
    (void)launch_once(programs.front(), session.display, session.bus_address, desktop);
    struct Figures {
        std::vector<double> windows, paints;
    };
    std::vector<Figures> figures(programs.size());
    for (int i = 0; i < launches; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            Launch l = launch_once(programs[p], session.display, session.bus_address, desktop);
            std::printf("%s launch %d: window shown %.3f s, first paint %.3f s\n", programs[p].c_str(), i + 1,
                        l.window_s, l.paint_s);
            std::fflush(stdout);
            if (l.window_s >= 0) figures[p].windows.push_back(l.window_s);
            if (l.paint_s >= 0) figures[p].paints.push_back(l.paint_s);
        }
    }
    bool all = true;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::printf("%s: median of %d: window shown %.3f s, first paint %.3f s\n", programs[p].c_str(), launches,
                    median(figures[p].windows), median(figures[p].paints));
        all = all && figures[p].paints.size() == static_cast<std::size_t>(launches);
    }
    return all ? 0 : 1;
}
