#pragma once
// One event of a window, as the shell delivers it on the main thread.

namespace vc {

class WindowEvent {
public:
    enum class Kind { close_requested, focused, unfocused, destroyed };

    explicit WindowEvent(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // Close requests only: the window stays open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    bool close_prevented_ = false;
};

}  // namespace vc
