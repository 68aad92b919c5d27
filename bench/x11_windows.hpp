#pragma once
// Finding the program's main window on the benchmarks' private display.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>

namespace kestan::bench {

inline std::string window_name(Display* d, Window w) {
    XTextProperty p;
    std::string out;
    if (XGetWMName(d, w, &p) && p.value) {
        out.assign(reinterpret_cast<char*>(p.value), p.nitems);
        XFree(p.value);
    }
    return out;
}

// The viewable top-level window titled "Kestan" (with or without a window manager's frame).
inline std::optional<Window> find_main(Display* d, Window w, int depth = 0) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (window_name(d, children[i]) == "Kestan")
            found = children[i];
        else if (depth < 2)
            found = find_main(d, children[i], depth + 1);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace kestan::bench
