#pragma once
// The application context the shell is built from: product name, version and identifier.
#include <string>

namespace kestan::shell {

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
};

AppContext build_app_context();

}  // namespace kestan::shell
