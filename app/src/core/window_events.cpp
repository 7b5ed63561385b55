#include "window_events.hpp"

namespace vc {

void handle_window_event(const AppHandle& app, std::string_view window_label, WindowEvent& event) {
    (void)window_label;
    if (event.kind() != WindowEvent::Kind::close_requested)
        return;
    // Before setup has registered the record nothing may close it unasked either.
    bool may_close = false;
    if (app.has_app()) {
        auto rec = app.app();
        if (auto st = rec->inner.try_lock())
            may_close = !(*st)->state.connection.has_value();
    }
    if (may_close)
        return;
    event.prevent_close();
    app.shell().emit(CLOSE_REQUESTED_EVENT, nullptr);
}

void on_second_instance(const AppHandle& app, const SecondLaunch& launch) {
    (void)launch;
    app.shell().show_main_window();
}

}  // namespace vc
