// Terminal set-up and teardown through termios and a few escape sequences.
#include "tui/terminal.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace lumacord::tui {

namespace {

// Saved at open so emergency_restore needs nothing but plain memory and two system calls.
struct SavedState {
    termios original{};
    int in_fd = -1;
    int out_fd = -1;
};
SavedState g_saved;
// 0: no guard; 1: a guard is active and not yet restored.
std::atomic<int> g_active{0};
static_assert(std::atomic<int>::is_always_lock_free, "the emergency restore relies on a lock-free flag");

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Raw write loop without allocation, usable from the emergency path: 0 when everything was
// written, else the failed write's errno, or -1 when a write took nothing.
int write_raw(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return -1;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    const int err = write_raw(fd, bytes.data(), bytes.size());
    if (err < 0) return fail("write to terminal failed: nothing written");
    if (err > 0) return fail(errno_text("write to terminal failed", err));
    return {};
}

Result<Size> terminal_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(errno_text("cannot get terminal size", errno));
    return Size{ws.ws_col, ws.ws_row};
}

Result<std::unique_ptr<Terminal>> Terminal::open(int in_fd, int out_fd) {
    int expected = 0;
    if (!g_active.compare_exchange_strong(expected, 2)) return fail("terminal is already set up");

    termios original{};
    if (::tcgetattr(in_fd, &original) != 0) {
        int err = errno;
        g_active.store(0);
        return fail(errno_text("cannot enable raw mode", err));
    }
    termios raw = original;
    ::cfmakeraw(&raw);
    if (::tcsetattr(in_fd, TCSAFLUSH, &raw) != 0) {
        int err = errno;
        g_active.store(0);
        return fail(errno_text("cannot enable raw mode", err));
    }
    g_saved.original = original;
    g_saved.in_fd = in_fd;
    g_saved.out_fd = out_fd;
    g_active.store(1);

    // A failed set-up puts back what it already changed: a shell left in raw mode is unusable.
    if (auto r = write_all(out_fd, ENTER_SEQUENCE); !r) {
        emergency_restore();
        return fail(r.error());
    }
    if (auto r = write_all(out_fd, HIDE_CURSOR); !r) {
        emergency_restore();
        return fail(r.error());
    }
    return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd));
}

Terminal::~Terminal() { (void)restore(); }

Result<void> Terminal::restore() {
    int expected = 1;
    if (!g_active.compare_exchange_strong(expected, 0)) return {};
    std::string first_error;
    if (::tcsetattr(g_saved.in_fd, TCSAFLUSH, &g_saved.original) != 0)
        first_error = errno_text("cannot disable raw mode", errno);
    if (auto r = write_all(out_fd_, LEAVE_SEQUENCE); !r && first_error.empty()) first_error = r.error();
    if (auto r = write_all(out_fd_, SHOW_CURSOR); !r && first_error.empty()) first_error = r.error();
    if (!first_error.empty()) return fail(first_error);
    return {};
}

void Terminal::emergency_restore() {
    int expected = 1;
    if (!g_active.compare_exchange_strong(expected, 0)) return;
    int saved_errno = errno;
    ::tcsetattr(g_saved.in_fd, TCSAFLUSH, &g_saved.original);
    write_raw(g_saved.out_fd, EMERGENCY_SEQUENCE.data(), EMERGENCY_SEQUENCE.size());
    errno = saved_errno;
}

}  // namespace lumacord::tui
