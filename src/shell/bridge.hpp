#pragma once
// The pages' one command of their own, "ipc_invoke": a channel name and an optional JSON
// payload, run to completion on the calling thread and answered with a JSON value or an
// error text.
#include <expected>
#include <string>

#include "shell/context.hpp"

namespace kestan::shell {

// The shell's command handler: "ipc_invoke" only (any other command: none).
CommandResult invoke_handler(const ShellContext& ctx, const std::string& command, const json& args);

// Runs the channel; a null payload means no payload.
std::expected<json, std::string> ipc_invoke(const ShellContext& ctx, const std::string& channel, const json& payload);

}  // namespace kestan::shell
