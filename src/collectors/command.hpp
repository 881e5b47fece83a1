// Runs the system commands the collectors read: an argument vector, never a shell; stdin from
// /dev/null; stdout and stderr captured (an inherited descriptor would draw over the screen);
// LC_ALL=C so the output is the parseable C-locale form. A child gets no descriptor of ours past
// stderr, and none outlives the program (`end_all`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/child_sockets.hpp"
#include "result.hpp"

namespace lumacord::collectors::command {

struct CommandOutput {
    std::optional<int> exit_code;  // none when the command was ended by a signal
    bool timed_out = false;
    std::string stdout_text;       // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string stdout_bytes;      // as received: names (interfaces) are bytes, not text
    std::string stderr_text;

    bool success() const { return exit_code && *exit_code == 0; }
    std::vector<std::string> stdout_lines() const;
};

struct RunOptions {
    // Killed (SIGKILL) after this long; none waits for the command to end by itself.
    std::optional<std::chrono::milliseconds> timeout;
    // Output beyond this many bytes per stream is read and dropped.
    std::size_t max_output = 16u << 20;
    // For a command that opens TCP or UDP sockets (host, traceroute): its sockets are read every
    // `SOCKET_WATCH_EVERY` while it runs, and by `child_sockets`, and remembered (`read_sockets`),
    // so each is known for the program's own in a listing made after it was let go of.
    bool watch_sockets = false;
};

// A connection the watch must see is one that outlives its `host`'s give-up, a second; ten reads
// of it cost a tenth of what a read every millisecond would (measured: 12 % of a core while
// lookups ran back to back).
inline constexpr std::chrono::milliseconds SOCKET_WATCH_EVERY{100};

// How long each program may run before it is killed: a hung command (a wedged netlink, a stuck
// NFS mount under /proc) must cost a pass, never the collector for good.
inline constexpr std::chrono::seconds IP_TIMEOUT{5};
inline constexpr std::chrono::seconds SS_TIMEOUT{10};
inline constexpr std::chrono::seconds PS_TIMEOUT{5};
// Three echoes a second apart, each waited for 1 s: ping ends well inside this by itself.
inline constexpr std::chrono::seconds PING_TIMEOUT{10};
// 30 hops of 3 probes, each waited for 1 s, is 90 s at the very worst.
inline constexpr std::chrono::seconds TRACEROUTE_TIMEOUT{180};

// Fails only when the command cannot be started: not installed (`not_found_text`), or the program
// is quitting (`end_all`).
Result<CommandOutput> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// "ss not found (install iproute2)": what the screens show for a program that is not installed.
std::string not_found_text(std::string_view program);

// How long `end_all` lets a command end on SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds END_GRACE{300};

// For the program's exit: every command still running gets SIGTERM, then SIGKILL after `grace`,
// and `run` starts none any more. Returns once every one has ended (or at most one more second:
// a child in uninterruptible sleep cannot be waited for).
void end_all(std::chrono::milliseconds grace = END_GRACE);

// For a crash or a signal that ends the program at once: SIGTERM to every command still running,
// without waiting. Async-signal-safe (no lock, no allocation).
void terminate_all_from_signal_handler();

// Whether `run` started the process `pid` under this name (the first 15 bytes of its program's
// file name, as the kernel names a process) and it is still running or ended within
// `tcp_listed_after_close`: its sockets are this program's own probes and lookups, not another
// process's.
bool started_here(std::uint32_t pid, std::string_view process_name);

// The TCP and UDP sockets the running commands that watch their sockets hold now (`read_sockets`
// of each, so all are remembered).
std::vector<ChildSocket> child_sockets();

// Splits at "\n", dropping one "\r" before each line end; a final line without "\n" is kept,
// an empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// A file whole; none when it cannot be opened or read, or holds more than `max_bytes`. Reading, not
// just opening, can fail: a down interface's sysfs `carrier` opens but its read gives EINVAL.
// Only a regular file is read: a FIFO or a device at the name gives none at once.
std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes = SIZE_MAX);
// The same for a sysfs or procfs attribute, opened as it is.
std::optional<std::string> read_kernel_file(const std::string& path, std::size_t max_bytes = SIZE_MAX);

// Command output and kernel files are ASCII-structured: blanks, tabs, CR, LF, FF and VT separate.
std::string_view trim_ascii(std::string_view text);
// The words between runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Decimal digits with one optional leading "+" and nothing else; none above `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);
// A decimal number with an optional sign ("+3", "-0.5", "12.5", "1e3", "inf"), nothing else.
std::optional<double> parse_f64(std::string_view text);
// An RTT text's value in milliseconds when it is a figure: none when it is not finite, below zero
// or above one hour, which no probe waits for (ping and traceroute print what the wire gave them).
std::optional<double> rtt_figure(std::optional<double> ms);
// An IPv4 or IPv6 address literal (an IPv6 one may carry a "%zone" of letters, digits, ".", "_"
// and "-") in the form inet_ntop writes it, to be handed to a command as one argument; none for
// anything else: a host name, an option, a text with blanks.
std::optional<std::string> address_argument(std::string_view text);
// A loss percentage as a figure: none when it is not finite or outside 0-100.
std::optional<double> loss_figure(double percent);
// A process's %CPU as a figure: none when it is not finite, below zero or above 100 for each of
// the host's `cores`, more than a process can use.
std::optional<double> cpu_figure(double percent, unsigned cores);
// The processors the host has (configured, online or not), at least 1.
unsigned host_cores();

}  // namespace lumacord::collectors::command
