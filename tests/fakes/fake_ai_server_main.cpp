// Runs the fake AI server until interrupted and prints its base address, so the desktop app
// can be pointed at it with KESTAN_AI_SERVER_URL.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fake_ai_server.hpp"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask

    kestan::fakes::FakeAiServer server;
    if (argc > 1) server.set_environment(argv[1]);
    std::printf("%s\n", server.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    for (const auto& r : server.requests()) std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.target.c_str());
    server.stop();
    return 0;
}
