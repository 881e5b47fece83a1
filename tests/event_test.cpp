#include "event.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace lumacord {
namespace {

using namespace std::chrono_literals;
using tui::KeyCode;
using tui::KeyEvent;
using tui::MouseEvent;
using tui::MouseEventKind;

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~Pipe() {
        close_write();
        // The read end stays open: a detached reader may still be polling it when the test ends.
    }
    void write(std::string_view bytes) const { ASSERT_EQ(::write(write_fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_write() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    int read_fd = -1;
    int write_fd = -1;
};

Event key(char32_t c) { return Event{KeyEvent{KeyCode::Char(c)}}; }
const Event TICK{Event::Tick{}};

TEST(EventHandler, ForwardsPressesAndMouseDropsTheRest) {
    Pipe pipe;
    EventHandler events(60000, pipe.read_fd);  // no tick can come during the test
    pipe.write("a");
    pipe.write("\x1b[<0;10;3M");     // SGR left press at column 10, row 3
    pipe.write("\x1b[97;1:2u");      // kitty: 'a' repeated
    pipe.write("\x1b[97;1:3u");      // kitty: 'a' released
    pipe.write("\x1b[200~xyz\x1b[201~");  // a paste: dropped whole
    pipe.write("\x1b[I");            // focus gained
    pipe.write("\x1b[<35;11;4M");    // mouse moved
    pipe.write("b");
    EXPECT_EQ(events.next(), key('a'));
    EXPECT_EQ(events.next(), (Event{MouseEvent{MouseEventKind::Down, tui::MouseButton::Left, 9, 2}}));
    EXPECT_EQ(events.next(), (Event{MouseEvent{MouseEventKind::Moved, tui::MouseButton::Left, 10, 3}}));
    EXPECT_EQ(events.next(), key('b'));
    // The input ends: the reader stops and the channel reports it.
    pipe.close_write();
    EXPECT_EQ(events.next(), std::nullopt);
}

TEST(EventHandler, TicksOnlyAfterAQuietInterval) {
    Pipe pipe;
    const auto start = std::chrono::steady_clock::now();
    EventHandler events(100, pipe.read_fd);
    EXPECT_EQ(events.next(), TICK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    // Input restarts the wait: the next tick comes a whole interval after the key was read.
    const auto before_key = std::chrono::steady_clock::now();
    pipe.write("x");
    EXPECT_EQ(events.next(), key('x'));
    EXPECT_EQ(events.next(), TICK);
    EXPECT_GE(std::chrono::steady_clock::now() - before_key, 95ms);
}

TEST(EventHandler, ReaderEndsWhenTheReceiverIsGone) {
    Pipe pipe;
    auto [sender, receiver] = make_channel<Event>();
    { auto gone = std::move(receiver); }
    tui::InputReader reader(pipe.read_fd);
    read_terminal_events(reader, 10ms, sender);  // returns at its first tick
}

TEST(Channel, ClosesWhenEverySenderIsGone) {
    auto [sender, receiver] = make_channel<int>();
    {
        Sender<int> second = sender;
        EXPECT_TRUE(second.send(1));
    }
    EXPECT_TRUE(sender.send(2));
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.recv(), 2);
    EXPECT_EQ(receiver.recv(), std::nullopt);
}

}  // namespace
}  // namespace lumacord
