#include "stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace lumacord::stop_signal {

namespace {

constexpr int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};

// Read and written by the handler: lock-free atomics and plain descriptors only.
std::atomic<int> g_requested{0};
std::atomic<void (*)()> g_at_once{nullptr};
int g_pipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void on_stop_signal(int sig) {
    const int saved_errno = errno;
    int none = 0;
    if (g_requested.compare_exchange_strong(none, sig)) {
        // One byte is enough: nobody reads it, the descriptor just stays readable.
        if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], "x", 1);
        errno = saved_errno;
        return;
    }
    // Asked again while stopping: whatever holds the stop up is not waited for.
    if (auto at_once = g_at_once.load()) at_once();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved_errno;
}

}  // namespace

void install(void (*at_once)()) {
    g_at_once.store(at_once);
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    for (int sig : STOP_SIGNALS) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = &on_stop_signal;
        sigemptyset(&action.sa_mask);
        // A stop signal waits while another one is handled: two at once are one stop, then a second.
        for (int other : STOP_SIGNALS) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
}

void uninstall() {
    for (int sig : STOP_SIGNALS) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::signal(sig, SIG_DFL);
    }
}

int requested() { return g_requested.load(); }

int wake_fd() { return g_pipe[0]; }

void die_of_requested() {
    const int sig = g_requested.load();
    if (sig == 0) return;
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    // A signal whose default is to be ignored cannot be among these; should it return anyway, the
    // exit status still says which signal it was.
    ::_exit(128 + sig);
}

}  // namespace lumacord::stop_signal
