#include "support/temp_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/paths.hpp"
#include "platform/env.hpp"

namespace kestan::testing {

ScopedEnv::~ScopedEnv() {
    for (auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

TempDir::TempDir() {
    auto p = platform::make_private_temp_dir("kestan-test-");
    if (!p) std::abort();
    path_ = *p;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempEnvTest::SetUp() {
    fs::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", xdg().string());
    env_.set("KESTAN_DATA_DIR", data().string());
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string middle_page_overwritten(std::string db_bytes) {
    // The page size stands big-endian at offset 16 of the header.
    const std::size_t page =
        (static_cast<unsigned char>(db_bytes.at(16)) << 8) | static_cast<unsigned char>(db_bytes.at(17));
    const std::size_t pages = db_bytes.size() / page;
    EXPECT_GE(pages, 3u) << "a database of a few pages";
    db_bytes.replace((pages / 2) * page, page, page, 'x');
    return db_bytes;
}

}  // namespace kestan::testing
