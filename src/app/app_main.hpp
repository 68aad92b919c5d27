#pragma once

namespace kestan::app {

// The program's whole run; returns the process exit code.
int app_main(int argc, char** argv);

}  // namespace kestan::app
