// SIGTERM, SIGHUP and SIGINT stop the program the way the quit key does: the commands it runs are
// ended and the terminal is put back before the process dies of the signal, so a `kill` or a
// closed terminal window leaves no traceroute running under init. The handler only notes the
// signal and makes a descriptor readable; the event reader wakes on it and the run loop quits.
#pragma once

namespace lumacord::stop_signal {

// Handles SIGHUP, SIGINT and SIGTERM from now on; one ignored when the program started (nohup)
// stays ignored. A second signal while the stop runs does not wait for it: `at_once` runs (it must
// be async-signal-safe) and the process dies of that signal.
void install(void (*at_once)());

// Back to the default actions.
void uninstall();

// The signal that asked the program to stop; 0 while none has.
int requested();

// Readable from the moment a stop has been requested, and for good (it is never drained); -1
// before install.
int wake_fd();

// Dies of the requested signal by its default action, as if the program had never handled it.
// Returns only when no stop was requested.
void die_of_requested();

}  // namespace lumacord::stop_signal
