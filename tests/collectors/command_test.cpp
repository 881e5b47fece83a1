#include "collectors/command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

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
