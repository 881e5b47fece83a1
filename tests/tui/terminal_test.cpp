#include "tui/terminal.hpp"

#include "tui/input.hpp"
#include "tui/renderer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace lumacord::tui;

namespace {

struct Pty {
    int master = -1, slave = -1;
    Pty() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // Everything written to the terminal so far.
    std::string drain() const {
        std::string out;
        char buf[512];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool canonical() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return (t.c_lflag & ICANON) != 0;
    }
};

}  // namespace

TEST(Terminal, SetsUpAndRestoresWithTheExactSequences) {
    Pty pty;
    ASSERT_TRUE(pty.canonical());
    {
        auto term = Terminal::open(pty.slave, pty.slave);
        ASSERT_TRUE(term.ok()) << term.error();
        EXPECT_FALSE(pty.canonical());
        EXPECT_EQ(pty.drain(),
                  "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"
                  "\x1b[?25l");

        // Only one guard at a time: the emergency path restores process-wide state.
        EXPECT_FALSE(Terminal::open(pty.slave, pty.slave).ok());

        winsize ws{};
        ws.ws_col = 132;
        ws.ws_row = 43;
        ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
        auto size = (*term)->size();
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(*size, (Size{132, 43}));

        ASSERT_TRUE((*term)->restore().ok());
        EXPECT_TRUE(pty.canonical());
        EXPECT_EQ(pty.drain(),
                  "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
                  "\x1b[?25h");
        ASSERT_TRUE((*term)->restore().ok());
    }
    // Neither a second restore nor the destructor writes anything more.
    EXPECT_EQ(pty.drain(), "");
}

TEST(Terminal, EmergencyRestoreIsIdempotentAndDisarmsTheGuard) {
    Terminal::emergency_restore();  // no guard: nothing happens
    Pty pty;
    {
        auto term = Terminal::open(pty.slave, pty.slave);
        ASSERT_TRUE(term.ok()) << term.error();
        pty.drain();
        Terminal::emergency_restore();
        Terminal::emergency_restore();
        EXPECT_TRUE(pty.canonical());
        EXPECT_EQ(pty.drain(), std::string(LEAVE_SEQUENCE) + std::string(SHOW_CURSOR));
    }
    EXPECT_EQ(pty.drain(), "");
    // The guard can be taken again afterwards.
    auto again = Terminal::open(pty.slave, pty.slave);
    EXPECT_TRUE(again.ok());
}

TEST(Terminal, FailsCleanlyOnSomethingThatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto term = Terminal::open(fds[0], fds[1]);
    EXPECT_FALSE(term.ok());
    EXPECT_FALSE(terminal_size(fds[1]).ok());
    ::close(fds[0]);
    ::close(fds[1]);
    // The failed attempt did not keep the guard.
    Pty pty;
    EXPECT_TRUE(Terminal::open(pty.slave, pty.slave).ok());
}

// Raw mode is on when the escape sequences fail to go out: it is switched off again before the
// error comes back, so the shell is not left raw.
TEST(Terminal, FailedSetUpUndoesRawMode) {
    Pty pty;
    const int unwritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(unwritable, 0);
    auto term = Terminal::open(pty.slave, unwritable);
    ::close(unwritable);
    ASSERT_FALSE(term.ok());
    EXPECT_NE(term.error().find("write to terminal failed"), std::string::npos) << term.error();
    EXPECT_TRUE(pty.canonical());
    EXPECT_TRUE(Terminal::open(pty.slave, pty.slave).ok());
}

TEST(Terminal, RawModeDeliversKeysAtOnceAndFramesReachTheTerminal) {
    using namespace std::chrono_literals;
    Pty pty;
    auto term = Terminal::open(pty.slave, pty.slave);
    ASSERT_TRUE(term.ok()) << term.error();
    pty.drain();

    // Without raw mode the line discipline would hold these bytes until a newline, and Ctrl+C
    // would be a signal instead of a key.
    const std::string_view typed = "\x03q\x1b[<0;3;2M";
    ASSERT_EQ(::write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    InputReader reader((*term)->input_fd(), 20ms);
    std::vector<InputEvent> got;
    for (int i = 0; i < 3; ++i) {
        auto r = reader.read(1000ms);
        ASSERT_EQ(r.status, ReadResult::Status::Event);
        got.push_back(r.event);
    }
    EXPECT_EQ(got[0], InputEvent(KeyEvent{KeyCode::Char(U'c'), KeyModifiers::Control}));
    EXPECT_EQ(got[1], InputEvent(KeyEvent{KeyCode::Char(U'q')}));
    EXPECT_EQ(got[2], InputEvent(MouseEvent{MouseEventKind::Down, MouseButton::Left, 2, 1}));

    Renderer renderer(Renderer::fd_sink((*term)->output_fd()));
    winsize ws{};
    ws.ws_col = 20;
    ws.ws_row = 5;
    ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    auto size = (*term)->size();
    ASSERT_TRUE(size.ok());
    ASSERT_TRUE(renderer.draw(*size, [](Frame& f) { f.buffer().set_string(0, 0, "hi", {}); }).ok());
    const std::string out = pty.drain();
    EXPECT_NE(out.find("\x1b[?2026h"), std::string::npos);
    EXPECT_NE(out.find("\x1b[1;1Hhi"), std::string::npos);
    ASSERT_TRUE((*term)->restore().ok());
}
