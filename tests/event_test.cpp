#include "event.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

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

// When each tick was received, counted from before a handler ticking every `interval` started,
// over `span`, while `input` writes to its terminal. The reader counts each interval from the tick
// it sent, and a tick is received at or after it was sent: a loaded machine can make ticks later,
// never earlier, so tick k comes k intervals after the start at the soonest.
template <class Input>
std::vector<std::chrono::milliseconds> tick_times(std::chrono::milliseconds interval, std::chrono::milliseconds span,
                                                  Input input) {
    using Clock = std::chrono::steady_clock;
    Pipe pipe;
    const auto start = Clock::now();
    EventHandler events(static_cast<std::uint64_t>(interval.count()), pipe.read_fd);
    std::thread writer([&] { input(pipe, start + span); });
    std::vector<std::chrono::milliseconds> ticks;
    while (Clock::now() < start + span) {
        const auto e = events.next();
        if (!e) break;
        const auto at = Clock::now();
        if (*e == TICK && at < start + span)
            ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start));
    }
    writer.join();
    return ticks;
}

// None comes before its time: no tick sent on input, no burst, none a whole interval early. Ten
// expected for every one required, so a slow machine that delays ticks fails nothing.
void expect_on_schedule(const std::vector<std::chrono::milliseconds>& ticks, std::chrono::milliseconds interval,
                        std::chrono::milliseconds span) {
    EXPECT_GE(ticks.size(), static_cast<std::size_t>(span / interval / 10));
    for (std::size_t k = 0; k < ticks.size(); ++k)
        EXPECT_GE(ticks[k], static_cast<long>(k + 1) * interval) << "tick " << k + 1;
}

TEST(EventHandler, TicksKeepTheirScheduleUnderContinuousInput) {
    // A key every 20 ms, as a held arrow repeats; pointer motion is as continuous. A reader that
    // waited for a quiet moment to tick would send none.
    const auto ticks = tick_times(100ms, 2s, [](Pipe& pipe, auto until) {
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            pipe.write(i % 2 ? "j" : "\x1b[<35;11;4M");
            std::this_thread::sleep_for(20ms);
        }
    });
    expect_on_schedule(ticks, 100ms, 2s);
}

TEST(EventHandler, AQuietTerminalTicksOncePerInterval) {
    const auto ticks = tick_times(100ms, 1s, [](Pipe&, auto) {});
    expect_on_schedule(ticks, 100ms, 1s);
}

TEST(EventHandler, ReaderEndsWhenTheReceiverIsGone) {
    Pipe pipe;
    auto [sender, receiver] = make_channel<Event>();
    { auto gone = std::move(receiver); }
    tui::InputReader reader(pipe.read_fd);
    read_terminal_events(reader, 10ms, sender);  // returns at its first tick
}

// A stop signal makes the wake descriptor readable: the reader, which would otherwise sleep out a
// long tick interval, sends one last event at once and ends, so the run loop looks and quits.
TEST(EventHandler, AWakeEndsTheReaderAtOnce) {
    Pipe input, wake;
    EventHandler events(60000, input.read_fd, wake.read_fd);
    input.write("a");
    EXPECT_EQ(events.next(), key(U'a'));
    const auto start = std::chrono::steady_clock::now();
    wake.write("x");
    EXPECT_EQ(events.next(), TICK);
    EXPECT_EQ(events.next(), std::nullopt);  // the reader is gone: no further input is read
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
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
