#pragma once
// Every test program ends a case that runs past its limit (a little less than CTest's) itself:
// it names the case and what it was waiting for, kills the programs the case started and ends
// the program, so a hung case fails with a message instead of holding the run until CTest's
// time-out, and no program it started outlives it.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace kestan::testing {

// Names what this scope waits for, for the message of a case that runs past its limit.
class WaitingFor {
public:
    explicit WaitingFor(std::string what);
    ~WaitingFor();
    WaitingFor(const WaitingFor&) = delete;
    WaitingFor& operator=(const WaitingFor&) = delete;

private:
    unsigned long id_;
};

// A program a test started, leader of its own process group: killed with its group when the
// case runs past its limit.
void note_started_program(pid_t group);
void forget_started_program(pid_t group);

// The running case as "Suite.Case" (empty outside a case).
std::string current_case_name();

// Called by the test programs' event listener as each case starts and ends.
void case_started(const std::string& name, std::chrono::seconds limit);
void case_ended();

}  // namespace kestan::testing
