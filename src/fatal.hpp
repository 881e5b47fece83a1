// Fatal stops: a thread that cannot be created, a poisoned lock or an exception escaping a worker
// ends the program, but only after the terminal has been put back the way the user had it.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace lumacord {

// Runs the cleanup hook (the running commands sent SIGTERM, the terminal restored), prints
// "Error: {message}" to stderr and exits with status 1. Safe to call from any thread, more than once.
[[noreturn]] void fatal_stop(std::string_view message);

// The program installs its cleanup here; nullptr removes it. The hook must be callable from any
// thread, more than once, and from a signal handler (async-signal-safe).
void set_fatal_cleanup(void (*restore)());

// From now on std::terminate (an exception that escapes, a noexcept broken) and the crash signals
// SIGBUS, SIGSEGV, SIGFPE, SIGILL and SIGABRT run the cleanup hook first and then end the process
// as they would have: terminate prints its message and aborts, a signal kills by the same signal
// (a core dump where one is due). Call from the main thread: it also gives that thread an
// alternate signal stack, so a stack overflow still restores.
void restore_on_crash();

// Starts one detached thread for `work`; a thread that cannot be created, or an exception that
// escapes `work`, is a fatal stop.
void spawn_detached(std::function<void()> work);
// The same for a thread the caller joins later.
std::thread spawn_joinable(std::function<void()> work);

}  // namespace lumacord
