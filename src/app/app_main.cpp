#include "app/app_main.hpp"

#include <cstdio>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"

namespace kestan::app {

int app_main(int, char**) {
    core::XdgAppDirs dirs;
    if (auto r = core::fix_data_root(dirs); !r) {
        std::fprintf(stderr, "[kestan] %s\n", r.error().c_str());
        return 1;
    }
    if (auto r = core::prepare_database(); !r) {
        std::fprintf(stderr, "[kestan] %s\n", r.error().c_str());
        return 1;
    }
    auto settings = core::build_recorder_settings(core::normalize_recorder_settings());
    (void)settings;
    return 0;
}

}  // namespace kestan::app
