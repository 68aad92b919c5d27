#pragma once
// Test fixture: a private temporary folder that stands in for HOME, the XDG data folder and
// the data root, restored afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/paths.hpp"

namespace kestan::testing {

namespace fs = std::filesystem;

// Sets environment variables for one scope and restores the previous values.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// HOME=<tmp>/home, XDG_DATA_HOME=<tmp>/xdg, KESTAN_DATA_DIR=<tmp>/data; root() is the data
// folder a test passes to what it runs.
class TempEnvTest : public ::testing::Test {
protected:
    void SetUp() override;

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path xdg() const { return tmp_.path() / "xdg"; }
    fs::path data() const { return tmp_.path() / "data"; }
    core::DataRoot root() const { return core::DataRoot(data()); }
    fs::path app_dir() const { return xdg() / "com.tovix.kestan"; }

    TempDir tmp_;
    ScopedEnv env_;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);
// The bytes of a database file with the page in its middle overwritten: its header still reads
// well, and only a look at that page finds the damage.
std::string middle_page_overwritten(std::string db_bytes);

}  // namespace kestan::testing
