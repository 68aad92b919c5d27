// Installs the case watchdog in a test program, with the limit its build gives it.
#include <gtest/gtest.h>

#include "support/case_watchdog.hpp"

namespace {

class CaseWatchdog : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        kestan::testing::case_started(std::string(info.test_suite_name()) + "." + info.name(),
                                      std::chrono::seconds(KESTAN_CASE_LIMIT_SECONDS));
    }
    void OnTestEnd(const ::testing::TestInfo&) override { kestan::testing::case_ended(); }
};

[[maybe_unused]] const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog);
    return true;
}();

}  // namespace
