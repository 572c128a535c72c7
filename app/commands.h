// The command handler of the interface bridge: every command the web interface can call.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/pool.h"
#include "app/state.h"

namespace app {

// A command's answer: a JSON value (null for commands without a result) or the one text the
// interface shows.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(CommandResult)>;

// What every command may reach. All three outlive the process's last command.
struct CommandContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  Pool* pool = nullptr;  // runs check_updates and the model download
};

// Runs the command `name` with its JSON argument object. Arguments are read by key in the command's
// order before its body runs; the first missing or ill-typed one answers an argument error naming it
// and the command. An unknown name (letter case counts) answers "command {name} not found".
// `reply` is called exactly once: before this returns, except for check_updates, whose answer comes
// from a pool thread.
void dispatch_command(const CommandContext& ctx, std::string_view name, const nlohmann::json& args,
                      Reply reply);

// The command `dev_autodrop`: BRELLIN_AUTODROP split at ";", each piece trimmed of white space, empty
// pieces dropped; empty when the variable is unset or not UTF-8.
std::vector<std::string> dev_autodrop();

}  // namespace app
