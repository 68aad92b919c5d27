#include "shell/app_context.hpp"

#include "core/lifecycle.hpp"
#include "core/paths.hpp"

namespace kestan::shell {

AppContext build_app_context() { return {"Kestan", core::kAppVersion, core::kAppIdentifier}; }

}  // namespace kestan::shell
