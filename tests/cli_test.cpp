/*
 * Checks the command line in two steps: parse_command_line turns the arguments into a command, and
 * answer_one_shot turns that into output text and an exit status, or into nothing when the program
 * should go on to the terminal. A table drives both steps over many argument lists, and separate
 * tests pin the fixed texts and what config generation leaves on disk. Tests that could write a
 * config first point XDG_CONFIG_HOME at a temporary directory, so this has to happen before
 * answer_one_shot is called.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config.hpp"
#include "scoped_env.hpp"

namespace lumacord::cli {
namespace {

using lumacord::testing::ScopedEnv;
using lumacord::testing::TempDir;

TEST(Cli, VersionAndUsageTexts) {
    EXPECT_EQ(version_line(), "lumacord 0.14.0-rc.3\n");
    const auto usage = usage_text();
    // The size is in bytes, so the dash in the first line counts as three; a change of wording has
    // to update this figure even when the line count stays at 16.
    EXPECT_EQ(usage.size(), 587u);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 16);
    EXPECT_EQ(usage.back(), '\n');
    EXPECT_EQ(usage.substr(0, usage.find('\n')),
              "lumacord 0.14.0-rc.3 \xE2\x80\x94 real-time network diagnostics in your terminal");
}

struct Case {
    std::vector<std::string> args;  // without the program name
    Action action;
    int status;                      // -1: the program goes on to the terminal
    // Both are set only when the program runs with a complete remote pair; a refused or one-shot
    // command leaves them empty, as does a key without a url.
    std::optional<std::string> url, key;
    // Position in the full argument list, program name included: for `lumacord --api-key K` it is
    // 2. It can be set while `key` is empty, since a key that goes unused is located too.
    std::optional<std::size_t> key_index;
    std::string err = {};
};

TEST(Cli, ArgumentsGiveActionAndStatus) {
    const std::vector<Case> cases = {
        {{}, Action::Run, -1, {}, {}, {}},
        {{"-V"}, Action::Version, 0, {}, {}, {}},
        {{"--help", "--version"}, Action::Version, 0, {}, {}, {}},
        {{"--generate-config", "-h"}, Action::Help, 0, {}, {}, {}},
        {{"--generate-config", "-V"}, Action::Version, 0, {}, {}, {}},
        {{"--generate-config"}, Action::GenerateConfig, 0, {}, {}, {}},
        // Whole, case-sensitive arguments only.
        {{"-v", "--HELP", "--version=1", "-hV", "--remote=http://x", "stray"}, Action::Run, -1, {}, {}, {}},
        {{"--remote"}, Action::Run, -1, {}, {}, {}},
        {{"--api-key", "K"}, Action::Run, -1, {}, {}, 2},
        {{"--remote", "http://x"}, Action::Refuse, 1, {}, {}, {}, "error: --remote requires --api-key\n"},
        {{"--remote", "http://x", "--api-key"}, Action::Refuse, 1, {}, {}, {}, "error: --remote requires --api-key\n"},
        {{"--remote", "http://x", "--api-key", "K"}, Action::Run, -1, "http://x", "K", 4},
        {{"--api-key", "K", "--remote", "u", "--remote", "v"}, Action::Run, -1, "u", "K", 2},
        // Both scans look at adjacent pairs on their own.
        {{"--remote", "--api-key", "K"}, Action::Run, -1, "--api-key", "K", 3},
        {{"--remote", "u", "--api-key", "--x"}, Action::Run, -1, "u", "--x", 4},
        {{"--remote", "http://x\r\nHost: y", "--api-key", "K"}, Action::Refuse, 1, {}, {}, 4,
         "error: --remote url must not contain CR or LF\n"},
        {{"--remote", "http://x", "--api-key", "K\n"}, Action::Refuse, 1, {}, {}, 4,
         "error: --api-key must not contain CR or LF\n"},
        // One-shot options win over the remote checks, and the key is still located for wiping.
        {{"--remote", "u", "--api-key", "K", "-h"}, Action::Help, 0, {}, {}, 4},
    };
    TempDir tmp;
    ScopedEnv env;
    // The row with `--generate-config` alone really writes a file, which must land in the
    // temporary directory.
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    for (const auto& c : cases) {
        std::vector<std::string> args = {"lumacord"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string label;
        for (const auto& a : args) label += a + " ";

        const auto cmd = parse_command_line(args);
        EXPECT_EQ(cmd.action, c.action) << label;
        EXPECT_EQ(cmd.remote_url, c.url) << label;
        EXPECT_EQ(cmd.api_key, c.key) << label;
        EXPECT_EQ(cmd.api_key_index, c.key_index) << label;
        const auto answer = answer_one_shot(cmd);
        // No answer is mapped to -1, so one comparison covers both the exit status and whether the
        // program goes on.
        EXPECT_EQ(answer ? answer->status : -1, c.status) << label;
        if (answer) {
            EXPECT_EQ(answer->err, c.err) << label;
        }
    }
}

TEST(Cli, HelpWithGenerateConfigWritesNothing) {
    TempDir tmp;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    auto answer = answer_one_shot(parse_command_line({"lumacord", "--generate-config", "--help"}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->out, usage_text());
    // Help replaces generation rather than following it, so not even the config directory may
    // appear.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "lumacord"));
}

TEST(Cli, GenerateConfigReportsPathOrError) {
    TempDir tmp;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    const auto cmd = parse_command_line({"lumacord", "--generate-config"});
    auto answer = answer_one_shot(cmd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->out, "Config written to " + (tmp.path() / "lumacord/config.toml").string() + "\n");
    // Reads back the file just written, so it must come before XDG_CONFIG_HOME is changed below.
    EXPECT_EQ(LumacordConfig::load(), LumacordConfig{});

    // A regular file in place of the config home makes creating anything beneath it fail with
    // ENOTDIR, the source of the error text expected below.
    lumacord::testing::write_text(tmp.path() / "file", "x");
    env.set("XDG_CONFIG_HOME", (tmp.path() / "file").string());
    // The same parsed command now gives another result: the config path is looked up when
    // answering, not when parsing.
    answer = answer_one_shot(cmd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1);
    EXPECT_EQ(answer->out, "");
    EXPECT_EQ(answer->err, "Error: Not a directory\n");
}

}  // namespace
}  // namespace lumacord::cli
