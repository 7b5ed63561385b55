#pragma once
// Callbacks that GLib, GDBus and WebKit call are C frames: nothing may unwind into them.

#include <glib.h>

#include <exception>
#include <utility>

namespace vc::gtk_detail {

// Runs fn for the callback `where`; an exception is logged and ends there. False when fn threw.
template <class F>
bool at_boundary(const char* where, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (const std::exception& e) {
        g_critical("%s: %s", where, e.what());
    } catch (...) {
        g_critical("%s: an unknown exception", where);
    }
    return false;
}

}  // namespace vc::gtk_detail
