// The command line: what it asks for, and the answers of the options that end the program before
// the terminal is touched (version, help, writing the default configuration, refusals).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumacord::cli {

inline constexpr std::string_view VERSION = "0.14.0-rc.3";

// "lumacord <version>" and a newline.
std::string version_line();
// The 16 lines of --help, each ending in a newline.
std::string_view usage_text();

enum class Action { Version, Help, GenerateConfig, Refuse, Run };

struct CommandLine {
    Action action = Action::Run;
    // Set together, and only when both --remote and --api-key carry a value.
    std::optional<std::string> remote_url;
    std::optional<std::string> api_key;
    // Where the API key stood in the argument list (also when it is ignored for want of a url),
    // so the caller can wipe it from the process's argument memory.
    std::optional<std::size_t> api_key_index;
    // The error line of Action::Refuse, without its newline.
    std::string refusal;
};

// `args` holds the program name first. Options are compared whole and case-sensitively; anything
// else is ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

// What a one-shot action prints and its exit status.
struct OneShot {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Answers Version, Help, GenerateConfig (which saves the default configuration) and Refuse;
// none for Run.
std::optional<OneShot> answer_one_shot(const CommandLine& command);

}  // namespace lumacord::cli
