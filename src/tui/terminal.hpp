// The terminal guard: raw mode, alternate screen, mouse reporting and a hidden cursor while it
// lives, and the way back, also from a fatal stop on another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "result.hpp"
#include "tui/rect.hpp"

namespace lumacord::tui {

// Alternate screen, then mouse reporting: normal, button-event and any-event tracking, urxvt and
// SGR extended coordinates.
inline constexpr std::string_view ENTER_SEQUENCE =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
// Leave the alternate screen, then the mouse modes off in reverse order.
inline constexpr std::string_view LEAVE_SEQUENCE =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
// LEAVE_SEQUENCE then SHOW_CURSOR in one piece, for the emergency restore's single write.
inline constexpr std::string_view EMERGENCY_SEQUENCE =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";
static_assert(EMERGENCY_SEQUENCE.substr(0, LEAVE_SEQUENCE.size()) == LEAVE_SEQUENCE &&
              EMERGENCY_SEQUENCE.substr(LEAVE_SEQUENCE.size()) == SHOW_CURSOR);

// Writes all of `bytes`, retrying short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes);

// Rows and columns of the terminal on `fd` (TIOCGWINSZ).
Result<Size> terminal_size(int fd);

// At most one guard is active per process, because the emergency restore needs process-wide state.
class Terminal {
public:
    // In this order: raw mode on `in_fd`; ENTER_SEQUENCE on `out_fd`; HIDE_CURSOR on `out_fd`.
    // A failing step undoes the steps before it (best effort) and gives its error.
    static Result<std::unique_ptr<Terminal>> open(int in_fd = 0, int out_fd = 1);

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Restores when restore() was not called; errors are ignored here.
    ~Terminal();

    // In this order: raw mode off; LEAVE_SEQUENCE; SHOW_CURSOR (each written at once). Every step is
    // tried; the first error is returned. A second call, or a call after emergency_restore, does
    // nothing.
    Result<void> restore();

    // The same steps without error reporting, for fatal stops and signal handlers: only tcsetattr
    // and write on state saved at open, so it may run on any thread and more than once. Does nothing
    // when no guard is active. Fits `set_fatal_cleanup`.
    static void emergency_restore();

    Result<Size> size() const { return terminal_size(out_fd_); }
    int input_fd() const { return in_fd_; }
    int output_fd() const { return out_fd_; }

private:
    Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
    int in_fd_;
    int out_fd_;
};

}  // namespace lumacord::tui
