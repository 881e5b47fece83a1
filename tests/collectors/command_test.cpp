#include "collectors/command.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../scoped_env.hpp"
#include "../loopback_socket.hpp"
#include "../wait_until.hpp"

using namespace lumacord::collectors::command;

TEST(Command, CapturesBothStreamsWithoutAShell) {
    auto r = run({"sh", "-c", "printf 'a\\r\\nb\\n'; echo err >&2; exit 3"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->stdout_lines(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->stderr_text, "err\n");
    // An argument with shell syntax is one argument, never interpreted.
    auto echo = run({"echo", "$(id); rm -rf /"});
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ(echo->stdout_text, "$(id); rm -rf /\n");
}

TEST(Command, RunsInTheCLocaleWithStdinClosed) {
    auto r = run({"sh", "-c", "echo \"$LC_ALL\"; cat; echo done"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, "C\ndone\n");
}

TEST(Command, ItsChildrenAreKnownByPidAndName) {
    auto r = run({"/bin/sh", "-c", "echo $$"});
    ASSERT_TRUE(r.ok());
    const auto pid = parse_unsigned_decimal(trim_ascii(r->stdout_text), UINT32_MAX);
    ASSERT_TRUE(pid);
    const auto child = static_cast<std::uint32_t>(*pid);
    EXPECT_TRUE(started_here(child, "sh"));       // the name the kernel gives it: the file's, not its path
    EXPECT_FALSE(started_here(child, "bash"));    // the pid taken by another program since
    EXPECT_FALSE(started_here(child + 1, "sh"));
}

// The sockets a running command that watches them holds, as the kernel has them: a connected UDP
// socket like a lookup's, found by the port its datagram came from; gone once the command has ended.
TEST(Command, SocketsOfRunningCommandsAreReadFromTheSocketsThemselves) {
    const auto [server, server_port] = lumacord::testing::bound_loopback(SOCK_DGRAM);
    ASSERT_GE(server, 0);
    // Asks once, waits for the answer, then ends.
    std::thread command([server_port = server_port] {
        (void)run({"python3", "-c",
                   "import socket, sys\n"
                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(30)\n"
                   "s.connect(('127.0.0.1', int(sys.argv[1]))); s.send(b'?'); s.recv(1)\n",
                   std::to_string(server_port)},
                  {.timeout = std::chrono::seconds(30), .watch_sockets = true});
    });
    sockaddr_in client{};
    socklen_t length = sizeof client;
    char byte = 0;
    pollfd ready{server, POLLIN, 0};
    const bool asked = ::poll(&ready, 1, 30000) == 1 &&
                       ::recvfrom(server, &byte, 1, 0, reinterpret_cast<sockaddr*>(&client), &length) == 1;
    EXPECT_TRUE(asked);

    const auto loopback = [](std::uint16_t port) {
        lumacord::socket_address::Endpoint e;
        e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        e.port = port;
        return e;
    };
    const auto held = child_sockets();
    const auto lookup = std::find_if(held.begin(), held.end(), [&](const ChildSocket& s) {
        return s.local == loopback(ntohs(client.sin_port));
    });
    if (asked) {
        EXPECT_NE(lookup, held.end());
        if (lookup != held.end()) {
            EXPECT_EQ(lookup->protocol, "UDP");
            EXPECT_EQ(lookup->peer, loopback(server_port));
            EXPECT_EQ(lookup->process_name, "python3");
            EXPECT_TRUE(started_here(lookup->pid, "python3"));
        }
        // This process's own socket is no command's.
        for (const auto& s : held) EXPECT_NE(s.local, loopback(server_port));
        (void)::sendto(server, "!", 1, 0, reinterpret_cast<sockaddr*>(&client), length);
    }
    command.join();
    for (const auto& s : child_sockets()) EXPECT_NE(s.local, loopback(ntohs(client.sin_port)));
    ::close(server);
}

namespace {

// The times this thread has given up the processor waiting: each wait of a command's run loop is one.
long voluntary_switches() {
    const auto status = read_file("/proc/thread-self/status");
    if (!status) return -1;
    for (const auto& line : split_lines(*status))
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1;
}

}  // namespace

// Waiting for a command costs a wake-up for its output and its end, not one on a timer: the
// connection pass waits for ss every other tick on an idle host.
TEST(Command, WaitingForACommandWakesOnlyForItsOutputAndItsEnd) {
    const long before = voluntary_switches();
    auto r = run({"sh", "-c", "sleep 0.5; echo out; sleep 0.5"}, {.timeout = std::chrono::seconds(30)});
    const long waits = voluntary_switches() - before;
    ASSERT_TRUE(r.ok() && r->success());
    EXPECT_EQ(r->stdout_text, "out\n");
    EXPECT_LT(waits, 20);
}

TEST(Command, MissingProgramAndTimeout) {
    auto missing = run({"lumacord-no-such-program"});
    EXPECT_FALSE(missing.ok());
    auto slow = run({"sleep", "5"}, {.timeout = std::chrono::milliseconds(100)});
    ASSERT_TRUE(slow.ok());
    EXPECT_TRUE(slow->timed_out);
    EXPECT_FALSE(slow->success());
    // Output closed early does not end the wait for the command, nor the time-out: a wait that
    // missed the time-out would last the minute the command sleeps.
    const auto start = std::chrono::steady_clock::now();
    auto quiet = run({"sh", "-c", "exec >&- 2>&-; exec sleep 60"}, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(quiet->timed_out);
    EXPECT_FALSE(quiet->success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Measured: a command that printed its answer and ended at once, leaving a child that held its
// stdout, was taken as timed out after 5 s. Its result is taken when it ends; the child it left
// behind (not ours to end) is killed by the test.
TEST(Command, ResultTakenWhenTheCommandEndsThoughAChildHoldsItsOutput) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run({"sh", "-c", "sleep 30 & echo $!; echo done; echo note >&2"}, {.timeout = std::chrono::seconds(5)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok());
    const auto lines = r->stdout_lines();
    ASSERT_EQ(lines.size(), 2u) << r->stdout_text;
    if (auto pid = parse_unsigned_decimal(lines[0], INT32_MAX)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(lines[1], "done");
    EXPECT_EQ(r->stderr_text, "note\n");
    EXPECT_LT(took, std::chrono::seconds(5));  // taken before the time-out came, however busy the machine
}

// A library's descriptor opened without close-on-exec (as libpcap opens its capture socket) and a
// socket pair stay out of the child: it holds stdin, stdout and stderr only.
TEST(Command, ChildGetsNoDescriptorPastStderr) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // The glob's own directory descriptor is gone by the time each entry is tested.
    auto r = run({"sh", "-c", "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done"});
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, "0 1 2 ");
}

TEST(Command, MissingProgramNamesItsPackage) {
    struct Case { std::string program, want; } cases[] = {
        {"ss", "ss not found (install iproute2)"},
        {"ip", "ip not found (install iproute2)"},
        {"ping", "ping not found (install iputils-ping)"},
        {"ps", "ps not found (install procps)"},
        {"traceroute", "traceroute not found (install traceroute)"},
        {"host", "host not found (install bind9-host)"},
        {"df", "df not found (install coreutils)"},
        {"uname", "uname not found (install coreutils)"},
        {"nproc", "nproc not found (install coreutils)"},
        {"hostname", "hostname not found (install hostname)"},
        {"lumacord-no-such-program", "lumacord-no-such-program not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(not_found_text(c.program), c.want) << c.program;
    lumacord::testing::ScopedEnv env;
    env.set("PATH", "/nonexistent");
    auto missing = run({"ss", "-tunap"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "ss not found (install iproute2)");
}

namespace {

// Runs `script` under sh with `ready` as $0: the script makes that file once it is set up, so a test
// waits for it rather than for a time.
std::thread command_thread(std::string script, std::filesystem::path ready,
                           std::optional<CommandOutput>* out = nullptr) {
    return std::thread([script = std::move(script), ready = std::move(ready), out] {
        auto r = run({"sh", "-c", script, ready.string()});
        if (out && r.ok()) *out = std::move(*r);
    });
}

bool all_exist(const std::vector<std::filesystem::path>& files) {
    return lumacord::testing::wait_until([&] {
        return std::all_of(files.begin(), files.end(), [](const auto& f) { return std::filesystem::exists(f); });
    });
}

// Ends a death test's child with `status`; _Exit runs no destructor, so the directory goes first.
[[noreturn]] void leave(const lumacord::testing::TempDir& dir, int status) {
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::_Exit(status);
}

}  // namespace

// In a child process of the test, since nothing runs after end_all: a command that ignores
// SIGTERM is killed after the grace time, one that does not is ended at once, and neither is left.
// end_all waits the grace time and at most a second more, far below the hung command's 1000 s.
TEST(CommandDeathTest, EndAllLeavesNoChild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lumacord::testing::TempDir dir;
            std::thread stubborn = command_thread("trap '' TERM; touch \"$0\"; while :; do sleep 0.05; done",
                                                  dir.path() / "stubborn");
            std::thread hung = command_thread("touch \"$0\"; exec sleep 1000", dir.path() / "hung");
            if (!all_exist({dir.path() / "stubborn", dir.path() / "hung"})) leave(dir, 2);
            const auto start = std::chrono::steady_clock::now();
            end_all(std::chrono::milliseconds(200));
            const auto took = std::chrono::steady_clock::now() - start;
            stubborn.join();
            hung.join();
            const bool refused = !run({"true"}).ok();
            // No child of ours is left, reaped or not.
            const bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
            leave(dir, refused && none_left && took < std::chrono::seconds(30) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A crash or a second stop signal can only send SIGTERM, from a handler that takes no lock: the
// commands running then are found in slots kept without allocation, and each gets it.
TEST(CommandDeathTest, TerminateFromASignalHandlerReachesEveryRunningCommand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lumacord::testing::TempDir dir;
            std::optional<CommandOutput> first;
            std::optional<CommandOutput> second;
            std::thread a = command_thread("touch \"$0\"; exec sleep 1000", dir.path() / "a", &first);
            std::thread b = command_thread("touch \"$0\"; exec sleep 999", dir.path() / "b", &second);
            if (!all_exist({dir.path() / "a", dir.path() / "b"})) leave(dir, 2);
            terminate_all_from_signal_handler();
            // Were either missed, its join would wait out its sleep, far past the test's time-out.
            a.join();
            b.join();
            // Ended by the signal: no exit code.
            leave(dir, first && second && !first->exit_code && !second->exit_code ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The outside figures: what a command or a file printed is a figure only within what the thing
// measured can be. Not finite, negative, or beyond the bound is no measurement ("—").
TEST(Figures, OutsideFiguresAreChecked) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double value;
        std::optional<double> rtt, loss, cpu_on_4;
    } cases[] = {
        {"0", 0.0, 0.0, 0.0, 0.0},
        {"12.5", 12.5, 12.5, 12.5, 12.5},
        {"100", 100.0, 100.0, 100.0, 100.0},
        {"150", 150.0, 150.0, std::nullopt, 150.0},
        {"400", 400.0, 400.0, std::nullopt, 400.0},
        {"400.1", 400.1, 400.1, std::nullopt, std::nullopt},
        {"-5", -5.0, std::nullopt, std::nullopt, std::nullopt},
        {"1e308", 1e308, std::nullopt, std::nullopt, std::nullopt},
        {"nan", nan, std::nullopt, std::nullopt, std::nullopt},
        {"inf", inf, std::nullopt, std::nullopt, std::nullopt},
        {"-inf", -inf, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rtt_figure(c.value), c.rtt);
        EXPECT_EQ(loss_figure(c.value), c.loss);
        EXPECT_EQ(cpu_figure(c.value, 4), c.cpu_on_4);
    }
    EXPECT_EQ(cpu_figure(100.0, 0), 100.0);  // a host count of 0 still allows one processor
    EXPECT_GE(host_cores(), 1u);
}

// Addresses read from `ip route` and resolv.conf become ping's argument: only an address, written
// the way inet_ntop writes it, ever does.
TEST(Figures, AddressArguments) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"10.77.0.1", "10.77.0.1"},
        {"fd77::1", "fd77::1"},
        {"FD77:0:0::0001", "fd77::1"},
        {"fe80::1%lab0", "fe80::1%lab0"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"-f", std::nullopt},
        {"-c1000", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"10.0.0.1 -f", std::nullopt},
        {"10.1", std::nullopt},
        {"010.0.0.1", std::nullopt},
        {"fe80::1%", std::nullopt},
        {"fe80::1%-x y", std::nullopt},
        {"10.0.0.1%lab0", std::nullopt},
        {"[fd77::1]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(address_argument(c.text), c.want) << c.text;
}

TEST(Command, SplitLines) {
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});
    EXPECT_EQ(split_lines("a\nb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_lines("a\r\n\r\nb\r"), (std::vector<std::string>{"a", "", "b\r"}));
}

TEST(Command, DecodeUtf8Lossy) {
    struct Case { std::string in, want; } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
}

// Whole files only: a file over the cap, a directory (whose read fails) and a missing file give none.
TEST(Command, ReadFile) {
    lumacord::testing::TempDir dir;
    const std::string path = (dir.path() / "f").string();
    std::ofstream(path) << std::string(10000, 'x') << "end";
    EXPECT_EQ(read_file(path), std::string(10000, 'x') + "end");
    EXPECT_EQ(read_file(path, 10003)->size(), 10003u);
    EXPECT_FALSE(read_file(path, 10002));
    EXPECT_FALSE(read_file(dir.path().string()));
    EXPECT_FALSE(read_file((dir.path() / "missing").string()));
}
