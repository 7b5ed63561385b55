/*
 * Matches each page call against a fixed table of commands, turns its JSON argument object into a
 * list of strings, and spawns the command as a task that answers through the call's reply.
 * CommandGate holds calls that arrive before it is opened. Once opened, it sends them one at a
 * time, each only after the previous reply has run or been dropped. Commands that reach the
 * network copy what they need out of AppState under the App's FIFO lock, do the request without
 * it, and retake the lock to write results back.
 */
#include "commands.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "adapter.hpp"
#include "catalog.hpp"
#include "device.hpp"
#include "link_task.hpp"
#include "snapshot.hpp"
#include "tray_menu.hpp"
#include "undo.hpp"

namespace vc {

namespace {

using Args = std::vector<std::string>;
using CommandFn = asio::awaitable<CommandResult> (*)(AppHandle, Args);

// keys names the text arguments in the order the run function reads them from Args. For
// connect_tool, a[0] is the tool and a[1] is the model.
struct CommandSpec {
    std::string_view name;
    std::vector<std::string_view> keys;
    CommandFn run;
};

CommandResult fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Every command in match order, with the keys of its text arguments.
const std::array<CommandSpec, 13>& command_table() {
    // A static local built once, on first use. find_command returns pointers into it, and these
    // stay valid for the process's life because the array never changes. All 13 names differ, so
    // the match order never picks between two entries.
    static const std::array<CommandSpec, 13> table = {{
        {"get_snapshot", {}, [](AppHandle app, Args) { return get_snapshot(std::move(app)); }},
        {"set_lang",
         {"lang"},
         [](AppHandle app, Args a) { return set_lang(std::move(app), std::move(a[0])); }},
        {"open_site",
         {"path"},
         [](AppHandle app, Args a) { return open_site(std::move(app), std::move(a[0])); }},
        {"link_start", {}, [](AppHandle app, Args) { return link_start(std::move(app)); }},
        {"link_cancel", {}, [](AppHandle app, Args) { return link_cancel(std::move(app)); }},
        {"list_models",
         {"tool"},
         [](AppHandle app, Args a) { return list_models(std::move(app), std::move(a[0])); }},
        {"connect_tool",
         {"tool", "model"},
         [](AppHandle app, Args a) {
             return connect_tool(std::move(app), std::move(a[0]), std::move(a[1]));
         }},
        {"disconnect", {}, [](AppHandle app, Args) { return disconnect(std::move(app)); }},
        {"remove_all", {}, [](AppHandle app, Args) { return remove_all(std::move(app)); }},
        {"unlink", {}, [](AppHandle app, Args) { return unlink(std::move(app)); }},
        {"quit_info", {}, [](AppHandle app, Args) { return quit_info(std::move(app)); }},
        {"quit", {}, [](AppHandle app, Args) { return quit(std::move(app)); }},
        {"hide_window", {}, [](AppHandle app, Args) { return hide_window(std::move(app)); }},
    }};
    return table;
}

// The command's text arguments in the order of its keys.
std::expected<Args, std::string> read_arguments(const CommandSpec& spec, const json::Value& args) {
    // Null stands for no arguments. A command with no keys passes, and one with keys fails on its
    // first key as missing. Any other non-object, such as an array, is refused even for a command
    // with no keys.
    if (!args.is_null() && !args.is_object())
        return std::unexpected(
            fmt::format("command `{}`: the arguments are not an object", spec.name));
    Args out;
    for (std::string_view key : spec.keys) {
        const auto found = args.is_object() ? args.find(key) : args.end();
        if (!args.is_object() || found == args.end())
            return std::unexpected(
                fmt::format("command `{}`: missing argument `{}`", spec.name, key));
        if (!found->is_string())
            return std::unexpected(
                fmt::format("command `{}`: argument `{}` is not a string", spec.name, key));
        const auto& text = found->get_ref<const std::string&>();
        // The size is the string's byte count, so a text of exactly 4096 bytes is accepted and one
        // of 4097 is refused.
        if (text.size() > MAX_ARGUMENT_BYTES)
            return std::unexpected(
                fmt::format("command `{}`: argument `{}` is longer than {} bytes", spec.name, key,
                            MAX_ARGUMENT_BYTES));
        // The text is copied because the call keeps ownership of args. The first bad key ends the
        // scan, so only one error is reported.
        out.push_back(text);
    }
    return out;
}

// spec points into the static table and so outlives the task. An exception derived from
// std::exception, thrown while the command is created or awaited, becomes an error text, so the
// reply is still called once.
asio::awaitable<void> run_command(AppHandle app, const CommandSpec* spec, Args args,
                                  CommandReply reply) {
    CommandResult result;
    try {
        auto task = spec->run(std::move(app), std::move(args));
        result = co_await std::move(task);
    } catch (const std::exception& e) {
        // The page's promise must settle even when a command breaks.
        result = std::unexpected(fmt::format("command `{}` failed: {}", spec->name, e.what()));
    }
    reply(std::move(result));
}

const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : command_table()) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

}  // namespace

bool dispatch_command(const AppHandle& app, CommandCall call) {
    // Only an unknown name returns false. A command refused for its arguments still returns true,
    // because its reply has already been called here.
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr)
        return false;
    auto args = read_arguments(*spec, call.args);
    if (!args) {
        call.reply(std::unexpected(std::move(args.error())));
        return true;
    }
    // The handle is copied into the task, and the reply runs wherever the runtime resumes the
    // task, not on this thread.
    app.runtime().spawn(run_command(app, spec, std::move(*args), std::move(call.reply)));
    return true;
}

bool is_command(std::string_view name) {
    return find_command(name) != nullptr;
}

// Every Turn in flight holds it through shared_from_this, so the queue outlives the CommandGate
// while a held call is still being answered. The two flags go from shut (both false) to draining,
// then to open; only next() sets open.
struct CommandGate::Queue : std::enable_shared_from_this<Queue> {
    std::function<bool(CommandCall)> dispatch;
    std::mutex mutex;
    bool open = false;      // calls go straight through
    bool draining = false;  // a held call is out and not yet answered
    std::deque<CommandCall> held;

    // The next held call, dispatched with an answer that sends the one after it.
    void next() {
        // One held call is popped under the mutex but dispatched outside it. dispatch can answer
        // at once (an argument error), and that answer calls next() again, which retakes the
        // mutex. A run of such immediate answers recurses one level per call.
        CommandCall call;
        {
            std::lock_guard lock(mutex);
            // With nothing left the gate opens for good, and from then on call() sends everything
            // straight to the dispatcher.
            if (held.empty()) {
                draining = false;
                open = true;
                return;
            }
            call = std::move(held.front());
            held.pop_front();
        }
        // Passed on when answered, or when the answer is dropped unanswered.
        struct Turn {
            std::shared_ptr<Queue> queue;
            std::atomic<bool> passed{false};
            void pass() {
                if (!passed.exchange(true))
                    queue->next();
            }
            ~Turn() { pass(); }
        };
        auto turn = std::make_shared<Turn>();
        turn->queue = shared_from_this();
        // The original reply runs before pass(), so the page receives this answer before the next
        // held call is dispatched.
        call.reply = [turn, reply = std::move(call.reply)](CommandResult result) {
            reply(std::move(result));
            turn->pass();
        };
        (void)dispatch(std::move(call));
    }
};

CommandGate::CommandGate(std::function<bool(CommandCall)> dispatch)
    : queue_(std::make_shared<Queue>()) {
    queue_->dispatch = std::move(dispatch);
}

bool CommandGate::call(CommandCall call) {
    {
        std::lock_guard lock(queue_->mutex);
        // While draining, open is still false, so a new call goes to the back of held, behind the
        // calls not yet sent. Only a shut gate checks the name, so an unknown call is refused at
        // once rather than held.
        if (!queue_->open) {
            if (!is_command(call.name))
                return false;
            queue_->held.push_back(std::move(call));
            return true;
        }
    }
    // The call is dispatched after the mutex is released, since the dispatcher may answer
    // synchronously and reach next().
    return queue_->dispatch(std::move(call));
}

void CommandGate::open() {
    {
        std::lock_guard lock(queue_->mutex);
        // A second open, whether during the drain or after it, does nothing, so the chain of
        // next() calls started here is the only one.
        if (queue_->open || queue_->draining)
            return;
        queue_->draining = true;
    }
    queue_->next();
}

asio::awaitable<CommandResult> get_snapshot(AppHandle app) {
    auto rec = app.app();
    // The snapshot is built while the lock is held, so it reflects a single state of AppState.
    auto st = co_await rec->inner.lock();
    co_return snapshot_to_json(build_snapshot(*st));
}

asio::awaitable<CommandResult> set_lang(AppHandle app, std::string lang) {
    auto rec = app.app();
    auto st = co_await rec->inner.lock();
    // Any value other than "en" is stored as "fa"; for example, "de" becomes "fa".
    st->state.lang = lang == "en" ? "en" : "fa";
    // The tray is refreshed before the save. If the save fails, the new language stays in memory
    // and on the tray, and the page gets the error.
    co_await refresh_tray(app, *st);
    if (auto saved = save_state(st->state, st->app_data_dir); !saved)
        co_return fail(saved.error().text());
    co_return nullptr;
}

asio::awaitable<CommandResult> open_site(AppHandle app, std::string path) {
    // For example, "/pricing" passes, while "pricing" and "//x" are refused, so what is appended
    // to the site always starts with exactly one slash.
    if (!path.starts_with('/') || path.starts_with("//"))
        co_return fail(INVALID_PATH);
    std::string site;
    {
        auto rec = app.app();
        auto st = co_await rec->inner.lock();
        site = st->endpoints.site;
    }
    if (auto opened = app.shell().open_url(site + path); !opened)
        co_return fail(opened.error());
    co_return nullptr;
}

asio::awaitable<CommandResult> link_start(AppHandle app) {
    auto rec = app.app();
    HttpClient client;
    Endpoints endpoints;
    std::string install_id;
    {
        auto st = co_await rec->inner.lock();
        // Any earlier poll task is aborted before a new login starts. The client, endpoints and
        // install id are copied so that the network calls below run without the lock.
        if (auto old = std::exchange(st->link_task, std::nullopt))
            old->abort();
        client = st->api_client;
        endpoints = clone_endpoints(st->endpoints);
        install_id = st->state.install_id;
    }

    auto started = co_await device_start(client, endpoints.site, std::move(install_id));
    if (!started)
        co_return fail(format_api_error(started.error()));

    // The page shows the code either way; a browser that does not open is not an error.
    (void)app.shell().open_url(started->verification_url);

    // The poll task is spawned with its own copy of the endpoints before its handle is stored
    // under the lock again.
    auto poll =
        app.runtime().spawn(poll_device_login(app, client, clone_endpoints(endpoints), *started));
    {
        auto st = co_await rec->inner.lock();
        // A handle put there meanwhile by another link_start is let go; its task goes on.
        st->link_task = std::move(poll);
    }
    co_return started_to_json(*started);
}

asio::awaitable<CommandResult> link_cancel(AppHandle app) {
    auto rec = app.app();
    auto st = co_await rec->inner.lock();
    // With no task running this is still a success, answered with null.
    if (auto old = std::exchange(st->link_task, std::nullopt))
        old->abort();
    co_return nullptr;
}

asio::awaitable<CommandResult> list_models(AppHandle app, std::string tool) {
    ProviderPreference pref;
    {
        // The tool is checked first, so an unknown tool fails without touching the lock or the
        // network. Only the preference is kept past this scope.
        auto adapter = adapter_by_id(tool);
        if (!adapter)
            co_return fail(UNKNOWN_TOOL);
        pref = adapter->provider_preference();
    }
    HttpClient client;
    std::string site;
    {
        auto rec = app.app();
        auto st = co_await rec->inner.lock();
        client = st->api_client;
        site = st->endpoints.site;
    }
    auto catalogue = co_await fetch_catalogue(client, std::move(site));
    if (!catalogue)
        co_return fail(format_api_error(catalogue.error()));
    co_return models_to_json(Models{list_choices(catalogue->models, pref)});
}

asio::awaitable<CommandResult> connect_tool(AppHandle app, std::string tool, std::string model) {
    auto adapter = adapter_by_id(tool);
    if (!adapter)
        co_return fail(UNKNOWN_TOOL);

    auto rec = app.app();
    HttpClient client;
    std::string site;
    {
        auto st = co_await rec->inner.lock();
        // A missing key is refused before any catalogue fetch.
        if (!st->api_key)
            co_return fail(NOT_LINKED);
        client = st->api_client;
        site = st->endpoints.site;
    }

    // The cheapest model of the tool's order is the small one; the catalogue never makes the
    // command fail.
    std::string small_model = model;
    // A failed fetch or an empty list keeps the requested model as the small one.
    if (auto catalogue = co_await fetch_catalogue(client, std::move(site))) {
        auto choices = list_choices(catalogue->models, adapter->provider_preference());
        if (!choices.empty())
            small_model = choices.front().slug;
    }

    // The lock is retaken and held through apply, save, tray refresh and snapshot, so no other
    // command sees the connection half changed.
    auto st = co_await rec->inner.lock();
    // The old connection is taken out and a clone is handed to apply_connection. On failure the
    // original is put back, so a failed apply leaves state.connection as it was.
    auto previous = std::exchange(st->state.connection, std::nullopt);
    std::optional<Connection> previous_copy;
    if (previous)
        previous_copy = clone_connection(*previous);
    auto applied = apply_connection(setup_context(*st), *adapter, std::move(model),
                                    std::move(small_model), std::move(previous_copy));
    if (!applied) {
        st->state.connection = std::move(previous);
        co_return fail(applied.error().text());
    }
    st->state.connection = std::move(*applied);
    // If the save fails, the new connection is already set in memory, the tray is not refreshed,
    // and the page gets the error.
    if (auto saved = save_state(st->state, st->app_data_dir); !saved)
        co_return fail(saved.error().text());
    co_await refresh_tray(app, *st);
    co_return snapshot_to_json(build_snapshot(*st));
}

asio::awaitable<CommandResult> quit_info(AppHandle app) {
    auto rec = app.app();
    auto st = co_await rec->inner.lock();
    json::Value out = json::Value::object();
    // The clock is read through the handle, so a replaced clock applies; the answer is {"recent":
    // true or false}.
    out["recent"] = relay_recently_used(*st, app.unix_now());
    co_return out;
}

asio::awaitable<CommandResult> quit(AppHandle app) {
    app.shell().exit(0);
    co_return nullptr;
}

asio::awaitable<CommandResult> hide_window(AppHandle app) {
    if (auto hidden = app.shell().hide_main_window(); !hidden)
        co_return fail(hidden.error());
    co_return nullptr;
}

}  // namespace vc
