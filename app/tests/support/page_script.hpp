#pragma once
// Script run in the page of a WebKitGTK view in the test's process, its value read back as
// JSON. The main context turns while it runs (pump_until).

#include <webkit2/webkit2.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "json.hpp"
#include "tray_host.hpp"

namespace vc::test {

struct ScriptResult {
    bool done = false;
    std::optional<std::string> json;  // the value as JSON, or none when it threw
    std::string error;
};

// Runs `body` as an async function in the page and gives its value as JSON.
inline ScriptResult run_page_script(WebKitWebView* view, const std::string& body) {
    ScriptResult r;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto& out = *static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            if (value == nullptr) {
                out.error = error != nullptr ? error->message : "failed";
                g_clear_error(&error);
            } else {
                char* text =
                    jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
                out.json = text != nullptr ? text : "null";
                g_free(text);
                g_object_unref(value);
            }
            out.done = true;
        },
        &r);
    pump_until([&] { return r.done; });
    return r;
}

// The same, throwing when the script threw.
inline json::Value page_script_value(WebKitWebView* view, const std::string& body) {
    auto r = run_page_script(view, body);
    if (!r.json)
        throw std::runtime_error("script failed: " + r.error);
    return json::Value::parse(*r.json);
}

}  // namespace vc::test
