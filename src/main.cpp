// lumacord: a full-screen terminal network monitor. The entry reads the command line, answers the
// options that end at once, sets up the terminal, runs the loop and always puts the terminal back.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "cli.hpp"
#include "collectors/command.hpp"
#include "fatal.hpp"
#include "http.hpp"
#include "remote.hpp"
#include "tui/terminal.hpp"

using namespace lumacord;

namespace {

void print(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

void print_error(const std::string& message) { print(stderr, "Error: " + message + "\n"); }

// Signals that end the process by default: put the terminal back first, then die of the signal.
constexpr int TERMINATING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void restore_and_reraise(int sig) {
    tui::Terminal::emergency_restore();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_terminating_signals(void (*handler)(int)) {
    for (int sig : TERMINATING_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // An ignored signal (nohup) stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe or socket must give an error from write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // libcurl's global set-up is not thread-safe: done here, before any worker can make a request.
    http::global_init();

    const std::vector<std::string> args(argv, argv + argc);
    const cli::CommandLine command = cli::parse_command_line(args);
    // Other local users can read our arguments (ps, /proc/<pid>/cmdline): wipe the key now that
    // it has been copied.
    if (command.api_key_index) {
        char* key = argv[*command.api_key_index];
        std::memset(key, 0, std::strlen(key));
    }

    if (auto answer = cli::answer_one_shot(command)) {
        print(stdout, answer->out);
        print(stderr, answer->err);
        return answer->status;
    }

    std::optional<remote::RemoteSink> sink;
    if (command.remote_url && command.api_key) {
        sink.emplace(*command.remote_url, *command.api_key);
        sink->start();
    }
    RemoteSink* remote = sink ? &*sink : nullptr;
    // The sender thread may be inside a request (a hung collector) and stays detached: with it
    // running, the process ends without exit()'s teardown, which would free library state (TLS)
    // under its feet.
    auto leave = [&sink](int status) {
        if (sink) {
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return status;
    };

    auto terminal = tui::Terminal::open(0, 1);
    if (!terminal) {
        print_error(terminal.error());
        return leave(1);
    }
    set_fatal_cleanup(&tui::Terminal::emergency_restore);
    restore_on_crash();
    on_terminating_signals(&restore_and_reraise);

    const Result<void> result = run_app(**terminal, remote);
    // A command that hangs (a wedged `ip` or `ss`) would outlive the program under init.
    collectors::command::end_all();

    const Result<void> restored = (*terminal)->restore();
    on_terminating_signals(SIG_DFL);
    set_fatal_cleanup(nullptr);
    if (!restored) {
        print_error(restored.error());
        return leave(1);
    }
    if (!result) {
        print_error(result.error());
        return leave(1);
    }
    return leave(0);
}
