// One frame being drawn: the area to fill and the buffer behind it. Screens draw widgets into it;
// tests make one over a plain Buffer of a fixed size.
#pragma once

#include <optional>

#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace lumacord::tui {

class Frame {
public:
    explicit Frame(Buffer& buffer) : buffer_(&buffer) {}

    Rect area() const { return buffer_->area(); }
    Buffer& buffer() { return *buffer_; }
    const Buffer& buffer() const { return *buffer_; }

    // Any value with `void render(Rect, Buffer&) const`.
    template <class Widget>
    void render_widget(const Widget& widget, Rect area) {
        widget.render(area, *buffer_);
    }

    // Shows the terminal cursor at `p` after this frame; without a call it stays hidden.
    void set_cursor_position(Position p) { cursor_ = p; }
    const std::optional<Position>& cursor_position() const { return cursor_; }

private:
    Buffer* buffer_;
    std::optional<Position> cursor_;
};

}  // namespace lumacord::tui
