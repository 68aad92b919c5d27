#pragma once
// What the stub handlers check against: the server's token and port, and the last route run.
#include <cstdint>
#include <string>

namespace kestan::fuzz {

extern std::string api_token;
extern std::uint16_t server_port;  // 0: no server, the host is not checked
extern std::string last_route;

}  // namespace kestan::fuzz
