// The TCP and UDP sockets of the commands the program runs (host, traceroute), read from the
// sockets themselves and remembered for as long as the kernel may still list them, so that a
// socket ss lists without its process is known for the program's own. ss reads which process holds
// each socket before it reads the socket table: a socket made in between is listed without its
// process, and so is every TCP socket its command has closed (FIN-WAIT, LAST-ACK, TIME-WAIT), also
// once the command has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "socket_address.hpp"

namespace lumacord::collectors::command {

// A TCP or UDP socket one of the commands held.
struct ChildSocket {
    std::uint32_t pid = 0;
    std::string process_name;  // as `started_here` knows it
    std::string protocol;      // "TCP" or "UDP"
    socket_address::Endpoint local;
    std::optional<socket_address::Endpoint> peer;  // none while unconnected
};

// After its holder let go of it, the kernel lists a TCP socket while FIN-WAIT-2 lasts
// (tcp_fin_timeout, 60 s by default) and then through TIME-WAIT (60 s); a UDP socket goes at once.
inline constexpr std::chrono::seconds tcp_listed_after_close{120};
// Sockets remembered at most; past it the ones let go of longest ago are forgotten.
inline constexpr std::size_t max_remembered_sockets = 4096;

// What the commands held, by pid. A read gives every socket a process holds at that moment: one
// remembered for the process and missing from it was let go of in between. Shared by the threads
// that read (the commands' own watch, the connection pass) and the pass that names what ss listed.
class SocketMemory {
public:
    using Clock = std::chrono::steady_clock;

    void read(std::uint32_t pid, const std::vector<ChildSocket>& held, Clock::time_point now);
    // The process has ended: every socket remembered for it was let go of.
    void ended(std::uint32_t pid, Clock::time_point now);
    // The sockets a listing begun at `listed_at` may show: those still held at their last read, UDP
    // ones let go of since `listed_at`, TCP ones let go of within `tcp_listed_after_close` of `now`.
    // What no listing can show any more is forgotten.
    std::vector<ChildSocket> listable(Clock::time_point listed_at, Clock::time_point now);
    // Whether a read found a command holding a socket of this protocol ("TCP" or "UDP") with
    // these addresses, and it is still remembered.
    bool held(std::string_view protocol, const socket_address::Endpoint& local,
              const socket_address::Endpoint& peer) const;
    // Grows with every socket a read finds that was not known: an answer of `held` stays true
    // until it changes.
    std::uint64_t generation() const;
    std::size_t size() const;

private:
    struct Remembered {
        ChildSocket socket;
        std::optional<Clock::time_point> let_go;  // the first read (or the end) that found it gone
    };
    void forget(Clock::time_point now, bool to_bound);

    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, std::vector<Remembered>> by_pid_;  // pids are the system's
    std::size_t count_ = 0;
    std::uint64_t generation_ = 0;
};

// The TCP and UDP sockets process `pid` (a command this program started, named `name`, `pidfd`
// open on it) holds now, read through copies of its descriptors; empty where the system forbids
// such a copy. Each one is remembered; a socket remembered for the process and not among them
// was let go of.
std::vector<ChildSocket> read_sockets(std::uint32_t pid, int pidfd, const std::string& name);

// The process-wide memory those reads go to (never destroyed: a command's thread may still read
// while the program exits).
SocketMemory& remembered_sockets();

}  // namespace lumacord::collectors::command
