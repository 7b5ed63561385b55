#pragma once
// A call of one of the application's commands from the page, as the shell hands it over: a
// command name and an argument object; its outcome is a JSON value (the page's promise
// resolves) or an error text (it is rejected with that text).

#include <expected>
#include <functional>
#include <string>

#include "json.hpp"

namespace vc {

using CommandResult = std::expected<json::Value, std::string>;
// Resolves or rejects the page's promise; called exactly once, from any thread (an argument
// error is answered at once, on the main thread, inside dispatch_command).
using CommandReply = std::function<void(CommandResult)>;

struct CommandCall {
    std::string name;
    json::Value args;  // the page's argument object; null stands for none
    CommandReply reply;
};

}  // namespace vc
