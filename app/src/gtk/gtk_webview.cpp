// The web view module: WebKitGTK behind the small interface of gtk_webview.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gtk_boundary.hpp"
#include "gtk_webview.hpp"

namespace vc::gtk_detail {

namespace {

class WebKitView final : public WebView {
public:
    // Builds its own web context, then the content manager, then the view, which takes both only
    // at construction. this is the user data of every signal and of the scheme handler, which is
    // why the destructor and detach disconnect them.
    WebKitView(const WebViewConfig& config, WebViewHooks hooks)
        : config_(config), hooks_(std::move(hooks)) {
        context_ = webkit_web_context_new();
        // One page served from memory: WebKit's own caches would only hold copies of it.
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Every request for config_.scheme reaches serve with this view as data.
        webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), serve, this,
                                               nullptr);
        // A secure context, as the clipboard interface needs.
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context_), config_.scheme.c_str());

        content_ = webkit_user_content_manager_new();
        // The script goes only into top frames whose URI matches config_.bridge_pages. It runs at
        // document start, so it exists before the page's own scripts run.
        const char* allow[] = {config_.bridge_pages.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(
            config_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        // The detailed signal name limits on_message to messages on config_.channel. The handler
        // is then registered in the default script world (nullptr).
        const std::string signal = "script-message-with-reply-received::" + config_.channel;
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, config_.channel.c_str(), nullptr);

        WebKitSettings* settings = webkit_settings_new();
        // Software rendering: a page of text and a few images needs no GPU, and compositing on
        // the GPU took the web process from 170 to 240 MB.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content_, "settings", settings,
                                             nullptr));
        // The view holds the settings, so the local reference is dropped.
        g_object_unref(settings);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    }

    // Handlers are removed before the references are dropped, so after detach and the disconnect
    // on content_ no signal can reach this once it is freed.
    ~WebKitView() override {
        detach();
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
        // The view went with its window; the context and its scheme handler go with this.
        g_object_unref(context_);
    }

    GtkWidget* widget() const override { return GTK_WIDGET(view_); }

    void load(const std::string& uri) override {
        if (view_ != nullptr)
            webkit_web_view_load_uri(view_, uri.c_str());
    }

    // Fire and forget: with no callback, the script's result and any error are dropped. The length
    // -1 means the script is NUL-terminated.
    void run_script(const std::string& script) override {
        if (view_ != nullptr)
            webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    }

    std::string uri() const override {
        const char* u = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
        return u != nullptr ? u : "";
    }

    // The view is not unreferenced because its window owns it. Once detached_ is set, serve
    // answers not found and on_message answers with an error.
    void detach() override {
        if (view_ != nullptr)
            g_signal_handlers_disconnect_by_data(view_, this);
        view_ = nullptr;
        detached_ = true;
    }

private:
    // Every request is finished exactly once. It gets the hook's body, type and headers, or a
    // not-found error when the view is detached, the URI is missing, the hook returns nothing or
    // the hook breaks.
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto& self = *static_cast<WebKitView*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<SchemeReply> reply;
        if (!self.detached_ && uri != nullptr)
            at_boundary("serving the page", [&] { reply = self.hooks_.serve(uri); });
        // Every request is finished, one that broke as not found.
        if (!reply) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                        uri != nullptr ? uri : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const auto size = static_cast<gint64>(reply->body.size());
        // g_bytes_new copies the body, so the stream does not depend on reply after this returns.
        // The size gives WebKit the length in advance.
        GBytes* body = g_bytes_new(reply->body.data(), reply->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        g_bytes_unref(body);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_content_type(response, reply->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : reply->headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Returning TRUE tells WebKit a reply will be given, possibly after this returns. The reply
    // and the JS context are referenced here and released by the first call of answer, which the
    // hook may keep and call later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto& self = *static_cast<WebKitView*>(data);
        char* text = jsc_value_to_string(value);
        std::string message = text != nullptr ? text : "";
        g_free(text);
        webkit_script_message_reply_ref(reply);
        auto* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
        // Answered once: a second answer (after a hook broke, say) is dropped.
        auto answered = std::make_shared<bool>(false);
        auto answer = [reply, js, answered](std::string text) {
            if (std::exchange(*answered, true))
                return;
            JSCValue* v = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        // A message that arrives after detach is answered with an error at once, without calling
        // the hook.
        if (self.detached_) {
            answer("{\"ok\":false,\"error\":\"the window is closed\"}");
            return TRUE;
        }
        // When the hook breaks before it answers, the page still hears.
        if (!at_boundary("a message of the page",
                         [&] { self.hooks_.on_message(std::move(message), self.uri(), answer); }))
            answer("{\"ok\":false,\"error\":\"the message could not be handled\"}");
        return TRUE;
    }

    // COMMITTED gives on_load(true, uri) and FINISHED gives on_load(false, uri); STARTED and
    // REDIRECTED report nothing.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto& self = *static_cast<WebKitView*>(data);
        at_boundary("page load", [&] {
            if (event == WEBKIT_LOAD_COMMITTED)
                self.hooks_.on_load(true, self.uri());
            else if (event == WEBKIT_LOAD_FINISHED)
                self.hooks_.on_load(false, self.uri());
        });
    }

    // Only navigation and new-window actions are checked; other decisions, such as responses,
    // return FALSE for WebKit's default handling. New-window actions are always ignored because
    // allowed stays false for them. A navigation passes only when allow_navigation returns true
    // for a non-null URI.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto& self = *static_cast<WebKitView*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A check that breaks lets nothing through.
        bool allowed = false;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr)
            at_boundary("navigation", [&] { allowed = self.hooks_.allow_navigation(uri); });
        // Ignoring and returning TRUE ends the decision; returning FALSE leaves WebKit to use the
        // request.
        if (!allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    WebViewConfig config_;
    WebViewHooks hooks_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;  // owned by the window it is packed into
    // Set once by detach and never cleared.
    bool detached_ = false;
};

}  // namespace

}  // namespace vc::gtk_detail

// Exported with C linkage and default visibility, so the symbol can be found by this unmangled
// name. The hooks are moved out of *hooks, leaving the caller's struct moved-from, and the caller
// owns the returned view.
extern "C" __attribute__((visibility("default"))) vc::gtk_detail::WebView* vc_create_web_view(
    const vc::gtk_detail::WebViewConfig* config, vc::gtk_detail::WebViewHooks* hooks) {
    return new vc::gtk_detail::WebKitView(*config, std::move(*hooks));
}
