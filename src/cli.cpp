// The command line and the options answered before the terminal is set up.
#include "cli.hpp"

#include <fmt/format.h>

#include "config.hpp"

namespace lumacord::cli {

namespace {

constexpr std::string_view USAGE =
    "lumacord 0.14.0-rc.3 \u2014 real-time network diagnostics in your terminal\n"
    "\n"
    "USAGE:\n"
    "    lumacord [OPTIONS]\n"
    "    sudo lumacord       Full mode (health probes + packet capture)\n"
    "\n"
    "OPTIONS:\n"
    "    --generate-config         Write a default config file and exit\n"
    "    --remote <url>            Stream metrics to a LumaCord Core instance\n"
    "    --api-key <key>           API key for remote streaming\n"
    "    -h, --help                Print help\n"
    "    -V, --version             Print version\n"
    "\n"
    "KEYS (in TUI):\n"
    "    1-7   Switch tabs    /     Filter    q   Quit\n"
    "    Shift+R/F/E   Flight Recorder: arm / freeze / export\n";

bool any_of(const std::vector<std::string>& args, std::string_view a, std::string_view b = {}) {
    for (const auto& arg : args)
        if (arg == a || (!b.empty() && arg == b)) return true;
    return false;
}

// Index of the argument after the first `option`; none when the option is missing or last.
std::optional<std::size_t> value_after(const std::vector<std::string>& args, std::string_view option) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return i + 1;
    return std::nullopt;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string version_line() { return fmt::format("lumacord {}\n", VERSION); }

std::string_view usage_text() { return USAGE; }

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cmd;
    // The key's position is wanted whatever the action, so it can always be wiped.
    cmd.api_key_index = value_after(args, "--api-key");
    if (any_of(args, "-V", "--version")) {
        cmd.action = Action::Version;
        return cmd;
    }
    if (any_of(args, "-h", "--help")) {
        cmd.action = Action::Help;
        return cmd;
    }
    if (any_of(args, "--generate-config")) {
        cmd.action = Action::GenerateConfig;
        return cmd;
    }
    auto url = value_after(args, "--remote");
    if (!url) return cmd;  // a key without a url is ignored
    if (!cmd.api_key_index) {
        cmd.action = Action::Refuse;
        cmd.refusal = "error: --remote requires --api-key";
        return cmd;
    }
    // Both end up in HTTP headers and the request line, where a line break would split them.
    if (has_line_break(args[*url])) {
        cmd.action = Action::Refuse;
        cmd.refusal = "error: --remote url must not contain CR or LF";
        return cmd;
    }
    if (has_line_break(args[*cmd.api_key_index])) {
        cmd.action = Action::Refuse;
        cmd.refusal = "error: --api-key must not contain CR or LF";
        return cmd;
    }
    cmd.remote_url = args[*url];
    cmd.api_key = args[*cmd.api_key_index];
    return cmd;
}

std::optional<OneShot> answer_one_shot(const CommandLine& command) {
    switch (command.action) {
    case Action::Version:
        return OneShot{0, version_line(), {}};
    case Action::Help:
        return OneShot{0, std::string(usage_text()), {}};
    case Action::GenerateConfig: {
        auto saved = LumacordConfig{}.save();
        if (!saved) return OneShot{1, {}, fmt::format("Error: {}\n", saved.error())};
        auto path = config_path();
        return OneShot{0, path ? fmt::format("Config written to {}\n", path->string())
                               : std::string("Config written (could not determine path)\n"),
                       {}};
    }
    case Action::Refuse:
        return OneShot{1, {}, command.refusal + "\n"};
    case Action::Run:
        break;
    }
    return std::nullopt;
}

}  // namespace lumacord::cli
