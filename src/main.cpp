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
#include "stop_signal.hpp"
#include "tui/terminal.hpp"

using namespace lumacord;

namespace {

void print(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

void print_error(const std::string& message) { print(stderr, "Error: " + message + "\n"); }

// What a fatal stop, a crash and a second stop signal run before the process dies: the commands
// get SIGTERM (nothing waits for them any more) and the terminal is put back. Async-signal-safe.
void end_at_once() {
    collectors::command::terminate_all_from_signal_handler();
    tui::Terminal::emergency_restore();
}

// SIGQUIT asks for a core dump at once: the terminal and the commands are seen to, nothing more.
void quit_at_once(int sig) {
    end_at_once();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_sigquit(void (*handler)(int)) {
    struct sigaction old {};
    // An ignored signal (nohup) stays ignored.
    if (::sigaction(SIGQUIT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGQUIT, &action, nullptr);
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
    set_fatal_cleanup(&end_at_once);
    restore_on_crash();
    on_sigquit(&quit_at_once);
    stop_signal::install(&end_at_once);

    const Result<void> result = run_app(**terminal, remote);
    // A command that hangs (a wedged `ip` or `ss`) would outlive the program under init.
    collectors::command::end_all();

    const Result<void> restored = (*terminal)->restore();
    stop_signal::uninstall();
    on_sigquit(SIG_DFL);
    set_fatal_cleanup(nullptr);
    // Stopped by a signal: the program ends as that signal ends a program, once everything is
    // put back.
    std::fflush(nullptr);
    stop_signal::die_of_requested();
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
