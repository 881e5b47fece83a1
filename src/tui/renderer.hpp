// Double-buffered output: each frame is drawn into a fresh buffer, compared with the one on screen,
// and only the cells that changed are written, in one write wrapped in synchronized-output mode so
// the terminal never shows half a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"

namespace lumacord::tui {

inline constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
inline constexpr std::string_view SYNC_END = "\x1b[?2026l";
inline constexpr std::string_view AUTOWRAP_OFF = "\x1b[?7l";
inline constexpr std::string_view AUTOWRAP_ON = "\x1b[?7h";

class Renderer {
public:
    // Receives the bytes of one frame; an error ends the frame with that error.
    using Sink = std::function<Result<void>(std::string_view)>;

    explicit Renderer(Sink sink) : sink_(std::move(sink)) {}
    // A sink writing everything to a file descriptor.
    static Sink fd_sink(int fd);

    // One frame of `size`: blanks the drawing buffer, lets `draw(Frame&)` fill it, then writes
    // the difference to what is on screen. A size different from the last frame's (the first
    // frame included) clears the screen and redraws everything.
    template <class Draw>
    Result<void> draw(Size size, Draw&& draw) {
        Frame frame = begin_frame(size);
        draw(frame);
        return end_frame(frame);
    }

    // The two halves of draw(), for callers that draw outside a callback.
    Frame begin_frame(Size size);
    Result<void> end_frame(const Frame& frame);

    // The next frame redraws every cell (after something else wrote to the terminal).
    void invalidate() { full_redraw_ = true; }

    // What is on screen now, as of the last frame written.
    const Buffer& screen() const { return screen_; }
    // Bytes written for the last frame.
    std::size_t last_frame_bytes() const { return last_bytes_; }

private:
    void diff();
    void emit(std::uint16_t x, std::uint16_t y, const Cell& cell);
    void apply_style(const Cell& cell);
    void move_to(std::uint16_t x, std::uint16_t y);

    Sink sink_;
    Buffer screen_;   // on the terminal
    Buffer drawing_;  // being drawn
    bool full_redraw_ = true;
    std::optional<bool> cursor_visible_;
    std::optional<Position> cursor_at_;
    std::string out_;
    std::size_t last_bytes_ = 0;

    // Terminal state while a frame's output is built.
    std::int32_t cur_x_ = -1;
    std::int32_t cur_y_ = -1;
    Color cur_fg_ = Color::reset();
    Color cur_bg_ = Color::reset();
    Modifier cur_mod_ = Modifier::None;
};

}  // namespace lumacord::tui
