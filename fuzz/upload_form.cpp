// The multipart form of the audio upload, built from a policy the AI server sent, the object
// key, the file name, the boundary and the file: read back by its boundary it must give exactly
// the fields in order with their values and the file's bytes, or the builder refuses.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"

using namespace kestan;

namespace {

[[noreturn]] void fail(const char* what, const std::string& form) {
    std::fprintf(stderr, "%s\n--- form ---\n%s\n", what, form.substr(0, 4000).c_str());
    std::abort();
}

// Splits the input at NUL bytes into the builder's inputs.
std::vector<std::string> split_at_nul(const std::uint8_t* data, std::size_t size, std::size_t n) {
    std::vector<std::string> out(n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k + 1 < n) {
            ++k;
            continue;
        }
        out[k].push_back(static_cast<char>(data[i]));
    }
    return out;
}

struct Part {
    std::string headers;
    std::string value;
};

// The parts between "--boundary" delimiters, as a server reads them.
std::vector<Part> read_form(const std::string& form, const std::string& boundary, bool& closed) {
    std::vector<Part> parts;
    closed = false;
    const std::string first = "--" + boundary + "\r\n";
    const std::string delim = "\r\n--" + boundary;
    if (form.compare(0, first.size(), first) != 0) return parts;
    std::size_t at = first.size();
    for (;;) {
        auto end = form.find(delim, at);
        if (end == std::string::npos) return parts;
        std::string part = form.substr(at, end - at);
        auto blank = part.find("\r\n\r\n");
        if (blank == std::string::npos) return parts;
        parts.push_back({part.substr(0, blank), part.substr(blank + 4)});
        at = end + delim.size();
        if (form.compare(at, 4, "--\r\n") == 0) {
            closed = at + 4 == form.size();
            return parts;
        }
        if (form.compare(at, 2, "\r\n") != 0) return parts;
        at += 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = split_at_nul(data, size, 9);
    ai::UploadPolicy policy;
    policy.oss_access_key_id = in[0];
    policy.signature = in[1];
    policy.policy = in[2];
    policy.x_oss_object_acl = in[3];
    policy.x_oss_forbid_overwrite = in[4];
    const std::string& key = in[5];
    const std::string& name = in[6];
    const std::string boundary = "----kestan" + in[7];
    const std::string& file = in[8];

    auto form = ai::AiClient::build_upload_form(policy, key, name, boundary, file);
    if (!form) return 0;
    bool closed = false;
    auto parts = read_form(*form, boundary, closed);
    const char* names[] = {
        "OSSAccessKeyId",        "Signature", "policy", "x-oss-object-acl", "x-oss-forbid-overwrite", "key",
        "success_action_status", "file"};
    const std::string values[] = {in[0], in[1], in[2], in[3], in[4], key, "200", file};
    if (parts.size() != 8 || !closed) fail("the form does not read back as its eight parts", *form);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string want = std::string("Content-Disposition: form-data; name=\"") + names[i] + "\"";
        if (parts[i].headers.compare(0, want.size(), want) != 0) fail("a part under another name", *form);
        if (parts[i].headers.find_first_of("\r\n", want.size()) != std::string::npos && i + 1 < 8)
            fail("a field part with more header lines", *form);
        if (parts[i].value != values[i]) fail("a part's value differs", *form);
    }
    return 0;
}
