#include "collectors/command.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "../scoped_env.hpp"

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

TEST(Command, MissingProgramAndTimeout) {
    auto missing = run({"lumacord-no-such-program"});
    EXPECT_FALSE(missing.ok());
    auto slow = run({"sleep", "5"}, {.timeout = std::chrono::milliseconds(100)});
    ASSERT_TRUE(slow.ok());
    EXPECT_TRUE(slow->timed_out);
    EXPECT_FALSE(slow->success());
    // Output closed early does not end the wait for the command, nor the time-out.
    const auto start = std::chrono::steady_clock::now();
    auto quiet = run({"sh", "-c", "exec >&- 2>&-; exec sleep 5"}, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(quiet->timed_out);
    EXPECT_FALSE(quiet->success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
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

// In a child process of the test, since nothing runs after end_all: a command that ignores
// SIGTERM is killed after the grace time, one that does not is ended at once, and neither is left.
TEST(CommandDeathTest, EndAllLeavesNoChild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread stubborn([] { (void)run({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}); });
            std::thread hung([] { (void)run({"sleep", "1000"}); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto start = std::chrono::steady_clock::now();
            end_all(std::chrono::milliseconds(200));
            const auto took = std::chrono::steady_clock::now() - start;
            stubborn.join();
            hung.join();
            const bool refused = !run({"true"}).ok();
            // No child of ours is left, reaped or not.
            const bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
            std::_Exit(refused && none_left && took < std::chrono::seconds(1) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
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
