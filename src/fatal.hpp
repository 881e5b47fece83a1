// Fatal stops: a thread that cannot be created, a poisoned lock or an exception escaping a worker
// ends the program, but only after the terminal has been put back the way the user had it.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace lumacord {

// Restores the terminal (through the hook the terminal guard installs), prints "Error: {message}"
// to stderr and exits with status 1. Safe to call from any thread, more than once.
[[noreturn]] void fatal_stop(std::string_view message);

// The terminal guard installs its restore here; nullptr removes it. The hook must be callable from
// any thread and more than once.
void set_fatal_cleanup(void (*restore)());

// Starts one detached thread for `work`; a thread that cannot be created, or an exception that
// escapes `work`, is a fatal stop.
void spawn_detached(std::function<void()> work);
// The same for a thread the caller joins later.
std::thread spawn_joinable(std::function<void()> work);

}  // namespace lumacord
