// The window's page: the asset scheme it is served from, the script bridge and its permission
// table, and the page's event listeners, over the web view module.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "gtk_impl.hpp"

namespace vc::gtk_detail {

namespace {

// window.webkit.messageHandlers.velmora
constexpr const char* CHANNEL = "velmora";
// Commands that start with this prefix are the shell's own, such as "plugin:event|listen". They
// are checked against the permission table rather than the same-origin rule that the application's
// commands go through.
constexpr std::string_view SHELL_COMMAND_PREFIX = "plugin:";
// 2^53 - 1 = 9007199254740991 is the largest integer a JavaScript number holds exactly.
// handler_argument refuses ids above it, so an id echoed back to the page always equals the one
// the page sent.
constexpr std::int64_t MAX_HANDLER_ID = (std::int64_t{1} << 53) - 1;  // exact in JavaScript
constexpr std::size_t MAX_EVENT_NAME = 128;

// The global bridge, injected before any script of the application's own pages runs. It holds
// on to the channel and the JSON functions so that nothing the page does later can reroute them.
constexpr const char* BRIDGE_SCRIPT = R"js((function () {
  'use strict';
  var channel = window.webkit.messageHandlers.velmora;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var handlers = new Map();
  var nextId = 1;

  function invoke(command, args) {
    var message;
    try {
      message = stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (text) {
      var reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: event, handler: id });
  }

  function listen(event, handler) {
    var id = nextId++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (e) {
      handlers.delete(id);
      throw e;
    });
  }

  function dispatch(event, ids, payload) {
    ids.forEach(function (id) {
      var handler = handlers.get(id);
      if (!handler) return;
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function define(name, value) {
    Object.defineProperty(window, name, {
      value: Object.freeze(value), writable: false, enumerable: false, configurable: false
    });
  }
  define('__VELMORA__', { invoke: invoke, listen: listen });
  define('__VELMORA_IPC__', { dispatch: dispatch });
})();
)js";

// An event name is 1 to 128 characters of ASCII letters, digits, '-', '/', ':' and '_'. So
// "app:ready" passes, while "" or "a b" fails.
bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_EVENT_NAME)
        return false;
    return std::ranges::all_of(name, [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Args that are not an object, lack "event", or hold a non-string there all give the same "missing
// event name". find is called only on an object; otherwise the end iterator serves as the
// not-found result.
std::expected<std::string, std::string> event_argument(const json::Value& args) {
    const auto it = args.is_object() ? args.find("event") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string())
        return std::unexpected(std::string("missing event name"));
    const auto& name = it->get_ref<const std::string&>();
    if (!valid_event_name(name))
        return std::unexpected(fmt::format("invalid event name `{}`", name));
    return name;
}

// This is reached only after event_argument accepted args, so args is an object here. A
// non-integer value counts as a missing id, while 0, a negative id or one above MAX_HANDLER_ID
// counts as invalid.
std::expected<std::int64_t, std::string> handler_argument(const json::Value& args) {
    const auto it = args.find("handler");
    if (it == args.end() || !it->is_number_integer())
        return std::unexpected(std::string("missing event handler id"));
    const auto id = it->get<std::int64_t>();
    if (id < 1 || id > MAX_HANDLER_ID)
        return std::unexpected(std::string("invalid event handler id"));
    return id;
}

// One pending answer to the page: settled once from any thread, and always answered on the
// main thread, with an error when the command ended without one.
class PendingReply {
public:
    // reply_ is called at most once. Whichever of settle and the destructor first flips settled_
    // sends the answer, and the other does nothing.
    explicit PendingReply(std::function<void(std::string)> reply) : reply_(std::move(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The destructor runs when the last shared copy goes, for example when a command's callback is
    // dropped without being called. The page then still gets an answer, so its promise does not
    // stay pending.
    ~PendingReply() {
        if (!settled_.exchange(true))
            send(failure("the command ended without an answer"));
    }

    // Because of the exchange, a second settle is ignored even when two threads settle at the same
    // time.
    void settle(const std::expected<json::Value, std::string>& result) {
        if (!settled_.exchange(true))
            send(result ? success(*result) : failure(result.error()));
    }

private:
    // These are the shapes the bridge script's invoke reads. {"ok":true,"value":…} resolves the
    // promise with value, and {"ok":false,"error":"…"} rejects it with the text.
    static std::string success(const json::Value& value) {
        json::Value r = json::Value::object();
        r["ok"] = true;
        r["value"] = value;
        return json::dump_compact(r);
    }
    static std::string failure(std::string_view text) {
        json::Value r = json::Value::object();
        r["ok"] = false;
        r["error"] = text;
        return json::dump_compact(r);
    }
    // reply_ is moved into the posted closure, so send can work only once; settled_ ensures it is
    // called only once. The page is answered on the main thread even when settle ran on another
    // thread.
    void send(std::string text) {
        run_on_main_thread([reply = std::move(reply_), text = std::move(text)] { reply(text); });
    }

    std::function<void(std::string)> reply_;
    std::atomic<bool> settled_{false};
};

// The module beside the program (the build tree) or in the program's own folder under lib
// (installed), loaded once for the life of the process.
std::expected<CreateWebView, std::string> web_view_factory() {
    // The static local is initialised once, thread-safely, and its result is kept, error included,
    // so a failed load is not retried later in the process. The library handle is never closed, so
    // the returned function pointer stays valid.
    static const std::expected<CreateWebView, std::string> factory =
        []() -> std::expected<CreateWebView, std::string> {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return std::unexpected(fmt::format("cannot find the program: {}", ec.message()));
        auto path = exe.parent_path() / WEB_VIEW_MODULE;
        // When the module is not beside the program, or exists() reports an error, the path under
        // VC_WEBVIEW_FROM_BIN is tried instead. lexically_normal folds any "." or ".." parts
        // without touching the disk.
        if (!std::filesystem::exists(path, ec))
            path = (exe.parent_path() / VC_WEBVIEW_FROM_BIN / WEB_VIEW_MODULE).lexically_normal();
        // RTLD_NOW resolves every symbol at load time, so a module missing one fails here with
        // dlerror's text rather than at a later call. RTLD_LOCAL keeps the module's symbols out of
        // later lookups.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return std::unexpected(fmt::format("cannot load the web view: {}", ::dlerror()));
        void* create = ::dlsym(handle, CREATE_WEB_VIEW_SYMBOL);
        if (create == nullptr)
            return std::unexpected(fmt::format("cannot load the web view: {}", ::dlerror()));
        return reinterpret_cast<CreateWebView>(create);
    }();
    return factory;
}

// "/app.js" of "velmora://localhost/app.js?x"; none for any other origin.
std::optional<std::string_view> app_path(std::string_view uri) {
    // The query and the fragment are cut off, so "/app.js#top" and "/app.js" name the same asset.
    // The result views into uri and is valid only as long as uri is.
    if (url_origin(uri) != APP_ORIGIN)
        return std::nullopt;
    std::string_view rest = uri.substr(APP_ORIGIN.size());
    return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

Page::Page(const AppContext& ctx, std::string window_label)
    : ctx_(ctx), label_(std::move(window_label)) {}

std::expected<std::unique_ptr<Page>, std::string> Page::create(const AppContext& ctx,
                                                               std::string window_label) {
    auto factory = web_view_factory();
    if (!factory)
        return std::unexpected(factory.error());
    // The constructor is private, so make_unique cannot reach it. Each hook captures the raw self
    // pointer; the view that holds the hooks is owned by the page through view_.
    std::unique_ptr<Page> page(new Page(ctx, std::move(window_label)));
    Page* self = page.get();

    WebViewConfig config;
    config.scheme = std::string(APP_SCHEME);
    config.channel = CHANNEL;
    config.bridge_script = BRIDGE_SCRIPT;
    config.bridge_pages = std::string(APP_ORIGIN) + "/*";
    WebViewHooks hooks;
    hooks.serve = [self](std::string_view uri) { return self->serve(uri); };
    hooks.on_message = [self](std::string text, std::string page_uri,
                              std::function<void(std::string)> reply) {
        self->handle_message(text, page_uri, std::move(reply));
    };
    // The listener table is cleared on commit because the new document's bridge starts its handler
    // ids again at 1. Otherwise emit could dispatch the old document's ids to unrelated new
    // handlers.
    hooks.on_load = [self](bool committed, std::string_view uri) {
        if (committed)
            self->listeners_.clear();  // a new document: the old one's handlers went with it
        else if (self->on_loaded_)
            self->on_loaded_(uri);
    };
    hooks.allow_navigation = [](std::string_view uri) {
        // The window shows the application's own pages and nothing else (a dropped file, say).
        return url_origin(uri) == APP_ORIGIN;
    };
    // view_ takes ownership of the view the factory returns.
    page->view_.reset((*factory)(&config, &hooks));
    return page;
}

Page::~Page() = default;

GtkWidget* Page::widget() const {
    return view_->widget();
}

// For example, with a page of "index.html" the view loads APP_ORIGIN + "/index.html", which serve
// then answers from the bundled assets.
void Page::load() {
    view_->load(fmt::format("{}/{}", APP_ORIGIN, ctx_.window.page));
}

// With listeners_ empty, every later emit returns before running a script on the view being
// destroyed.
void Page::detach() {
    view_->detach();
    listeners_.clear();
}

// An unknown path, a foreign origin, or an asset that fails to decompress gives no reply. Text
// types gain a charset: "text/html" is sent as "text/html; charset=utf-8", while content_type
// keeps the bare type.
std::optional<SchemeReply> Page::serve(std::string_view uri) const {
    const auto path = app_path(uri);
    const Asset* asset = path ? find_asset(*path) : nullptr;
    if (asset == nullptr)
        return std::nullopt;
    auto bytes = decompress_asset(*asset);
    if (!bytes)
        return std::nullopt;
    SchemeReply reply;
    reply.body = std::move(*bytes);
    reply.content_type = std::string(asset_mime_type(asset->path));
    const std::string full_type = reply.content_type.starts_with("text/")
                                      ? reply.content_type + "; charset=utf-8"
                                      : reply.content_type;
    reply.headers = {
        {"Content-Type", full_type},
        {"Content-Security-Policy", ctx_.content_security_policy},
    };
    return reply;
}

// pending is shared so that the command's callback can hold a copy. The answer goes out when
// someone settles it or, failing that, when the last copy is released. Each early return settles
// with an error first.
void Page::handle_message(const std::string& text, const std::string& page_uri,
                          std::function<void(std::string)> reply) {
    auto pending = std::make_shared<PendingReply>(std::move(reply));
    auto fail = [&pending](std::string message) { pending->settle(std::unexpected(message)); };

    auto doc = json::parse_strict(text);
    if (!doc || !doc->is_object())
        return fail("invalid bridge message");
    const auto cmd = doc->find("cmd");
    if (cmd == doc->end() || !cmd->is_string())
        return fail("invalid bridge message");
    const std::string name = cmd->get<std::string>();
    json::Value args = json::Value::object();
    // When "args" is missing, it becomes an empty object. When present, it is taken as it is, even
    // when it is not an object; event_argument then rejects such args for the event commands.
    if (const auto a = doc->find("args"); a != doc->end())
        args = *a;

    const std::string origin = url_origin(page_uri);
    if (name.starts_with(SHELL_COMMAND_PREFIX)) {
        // For example, "plugin:event|listen" gives plugin "event" and command "listen", while
        // "plugin:event" with no bar gives an empty command.
        const std::string_view rest = std::string_view(name).substr(SHELL_COMMAND_PREFIX.size());
        const auto bar = rest.find('|');
        const auto plugin = rest.substr(0, bar);
        const auto command =
            bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (!shell_command_granted(ctx_, plugin, command, label_, origin))
            return fail(fmt::format("{}.{} not allowed on window \"{}\"", plugin, command, label_));
        pending->settle(shell_command(plugin, command, args));
        return;
    }

    // The application's commands answer the application's own pages only.
    if (origin != APP_ORIGIN)
        return fail(fmt::format("command {} not allowed from {}", name, origin));
    // The callback holds a copy of pending, so the answer can come later and from any thread. If
    // on_command_ is unset or returns false, the reply fails at once, and any later settle by the
    // callback is ignored.
    CommandCall call{name, std::move(args),
                     [pending](CommandResult result) { pending->settle(result); }};
    if (!on_command_ || !on_command_(std::move(call)))
        fail(fmt::format("command {} not found", name));
}

std::expected<json::Value, std::string> Page::shell_command(std::string_view plugin,
                                                            std::string_view command,
                                                            const json::Value& args) {
    // Both listen and unlisten first remove the id from the event's list. So listening twice with
    // one id keeps a single entry, and unlistening an unknown id does no harm. For example, with
    // ids {1,2}, unlisten 2 leaves {1}; unlisten 1 then empties the list and erases the event,
    // including an entry that operator[] has just created.
    if (plugin == "event" && (command == "listen" || command == "unlisten")) {
        auto event = event_argument(args);
        if (!event)
            return std::unexpected(event.error());
        auto id = handler_argument(args);
        if (!id)
            return std::unexpected(id.error());
        auto& ids = listeners_[*event];
        std::erase(ids, *id);
        if (command == "listen") {
            ids.push_back(*id);
            return json::Value(*id);
        }
        if (ids.empty())
            listeners_.erase(*event);
        return json::Value(nullptr);
    }
    return std::unexpected(fmt::format("{}.{} not found", plugin, command));
}

// This runs window.__VELMORA_IPC__.dispatch in the page with each argument JSON-encoded as a
// script literal. For example, event "tick", ids [1,3] and payload {"n":2} give
// dispatch("tick",[1,3],{"n":2}). Events with no registered handler run no script at all.
void Page::emit(std::string_view event, const json::Value& payload) {
    const auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.empty())
        return;
    view_->run_script(fmt::format("window.__VELMORA_IPC__.dispatch({},{},{});",
                                  json::dump_compact(json::Value(std::string(event))),
                                  json::dump_compact(json::Value(it->second)),
                                  json::dump_compact(payload)));
}

}  // namespace vc::gtk_detail
