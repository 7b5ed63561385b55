#pragma once
// The web view as a loadable module of its own (libvelmora-connect-webview.so). WebKitGTK and
// the hundred-odd libraries under it take longer to link at load time than the rest of the
// program takes to start, so the program loads them only once its window is on screen. The module
// knows nothing of the application: it serves the app scheme, carries bridge messages and runs
// scripts through the hooks below.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vc::gtk_detail {

struct SchemeReply {
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WebViewConfig {
    std::string scheme;         // served through `serve`, as a secure scheme
    std::string channel;        // window.webkit.messageHandlers.<channel>, with replies
    std::string bridge_script;  // run at document start in the top frame of the pages below
    std::string bridge_pages;   // URL pattern of the pages that get the script
};

// Every hook is called on the main thread.
struct WebViewHooks {
    // A request of the scheme; none is "not found".
    std::function<std::optional<SchemeReply>(std::string_view uri)> serve;
    // A message on the channel from the page at `page_uri`. `reply` must be called exactly
    // once, on the main thread, with the text the page's promise resolves to.
    std::function<void(std::string text, std::string page_uri,
                       std::function<void(std::string)> reply)>
        on_message;
    // A new document was committed (true), or the page finished loading (false).
    std::function<void(bool committed, std::string_view uri)> on_load;
    // Whether the view may go to `uri`; new windows are never opened.
    std::function<bool(std::string_view uri)> allow_navigation;
};

class WebView {
public:
    virtual ~WebView() = default;
    virtual GtkWidget* widget() const = 0;
    virtual void load(const std::string& uri) = 0;
    virtual void run_script(const std::string& script) = 0;
    // The view's current address; empty once detached.
    virtual std::string uri() const = 0;
    // The widget is being destroyed with its window; no hook runs afterwards.
    virtual void detach() = 0;
};

using CreateWebView = WebView* (*)(const WebViewConfig* config, WebViewHooks* hooks);
inline constexpr const char* CREATE_WEB_VIEW_SYMBOL = "vc_create_web_view";
inline constexpr const char* WEB_VIEW_MODULE = "libvelmora-connect-webview.so";

}  // namespace vc::gtk_detail
