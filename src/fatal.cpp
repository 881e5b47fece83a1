#include "fatal.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace lumacord {

namespace {
std::atomic<void (*)()> g_restore{nullptr};
// Read from signal handlers.
static_assert(std::atomic<void (*)()>::is_always_lock_free);
std::once_flag g_once;

constexpr int CRASH_SIGNALS[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGABRT};

std::terminate_handler g_previous_terminate = nullptr;

void run_restore() {
    if (auto restore = g_restore.load()) restore();
}

// Only async-signal-safe calls: the hook (tcsetattr and write), signal and raise.
void on_crash_signal(int sig) {
    const int saved_errno = errno;
    run_restore();
    ::signal(sig, SIG_DFL);
    // Blocked while the handler runs, so it arrives on return and ends the process the default
    // way; a fault that repeats on return does the same.
    ::raise(sig);
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    // First, so the library's "terminate called after ..." lands on the normal screen.
    run_restore();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        fatal_stop(std::string("worker failed: ") + e.what());
    } catch (...) {
        fatal_stop("worker failed");
    }
}
}  // namespace

void set_fatal_cleanup(void (*restore)()) { g_restore.store(restore); }

void fatal_stop(std::string_view message) {
    // The first caller restores and exits; a second thread arriving meanwhile just waits to be ended.
    std::string text(message);
    std::call_once(g_once, [&] {
        if (auto restore = g_restore.load()) restore();
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    });
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void restore_on_crash() {
    g_previous_terminate = std::set_terminate(&on_terminate);

    static std::array<char, 64 * 1024> alternate_stack;
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    (void)::sigaltstack(&stack, nullptr);

    for (int sig : CRASH_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = &on_crash_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK;
        ::sigaction(sig, &action, nullptr);
    }
}

void spawn_detached(std::function<void()> work) { spawn_joinable(std::move(work)).detach(); }

std::thread spawn_joinable(std::function<void()> work) {
    try {
        return std::thread([w = std::move(work)] { guarded(w); });
    } catch (const std::system_error&) {
        fatal_stop("failed to spawn thread");
    }
}

}  // namespace lumacord
