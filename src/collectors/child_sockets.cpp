/*
 * Finds the inet sockets behind a process's descriptors and keeps a history of them per pid.
 * `read_sockets` copies each socket descriptor through the pidfd, asks the copy for its protocol
 * and addresses, and hands the full set to `SocketMemory::read`, which compares it with the
 * previous set and timestamps what disappeared. `listable` and `held` then answer from that
 * history. `lock_` guards the map and both counters, so the private `forget` must be called with
 * it held.
 */
#include "collectors/child_sockets.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "user_file.hpp"

namespace lumacord::collectors::command {

namespace {

using Clock = SocketMemory::Clock;

// The TCP or UDP socket behind a descriptor, with the addresses it has now.
std::optional<ChildSocket> inet_socket(int fd) {
    int domain = 0, protocol = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
        return std::nullopt;
    // The kernel writes the size it used back into `len`, so it is set anew before each call.
    len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 ||
        (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP))
        return std::nullopt;
    sockaddr_storage sa{};
    len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    const auto local = socket_address::endpoint_of(reinterpret_cast<const sockaddr*>(&sa));
    if (!local) return std::nullopt;
    ChildSocket socket;
    socket.protocol = protocol == IPPROTO_TCP ? "TCP" : "UDP";
    socket.local = *local;
    sa = {};
    len = sizeof sa;
    // An unconnected socket fails here and is still returned, with `peer` left empty.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        socket.peer = socket_address::endpoint_of(reinterpret_cast<const sockaddr*>(&sa));
    return socket;
}

// The peer counts too: a UDP socket that connects between two reads becomes a new entry, and its
// unconnected one is marked let go.
bool same_socket(const ChildSocket& a, const ChildSocket& b) {
    return a.protocol == b.protocol && a.local == b.local && a.peer == b.peer;
}

}  // namespace

void SocketMemory::read(std::uint32_t pid, const std::vector<ChildSocket>& held, Clock::time_point now) {
    std::lock_guard guard(lock_);
    auto& sockets = by_pid_[pid];
    for (auto& r : sockets) {
        // The first time of absence stands; later reads must not move it, or the entry would never
        // age out.
        if (r.let_go) continue;
        if (std::none_of(held.begin(), held.end(), [&](const ChildSocket& s) { return same_socket(s, r.socket); }))
            r.let_go = now;
    }
    for (const auto& s : held) {
        // Entries already let go don't match, so a reused address pair gets an entry of its own.
        // Two descriptors of one socket give a single entry.
        const bool known = std::any_of(sockets.begin(), sockets.end(),
                                       [&](const Remembered& r) { return !r.let_go && same_socket(s, r.socket); });
        if (known) continue;
        sockets.push_back(Remembered{s, std::nullopt});
        ++count_;
        ++generation_;
    }
    if (count_ > max_remembered_sockets) forget(now, true);
}

void SocketMemory::ended(std::uint32_t pid, Clock::time_point now) {
    std::lock_guard guard(lock_);
    auto it = by_pid_.find(pid);
    if (it == by_pid_.end()) return;
    for (auto& r : it->second)
        if (!r.let_go) r.let_go = now;
}

std::vector<ChildSocket> SocketMemory::listable(Clock::time_point listed_at, Clock::time_point now) {
    std::lock_guard guard(lock_);
    forget(now, false);
    std::vector<ChildSocket> out;
    for (const auto& [pid, sockets] : by_pid_) {
        for (const auto& r : sockets) {
            // With a listing begun at 100 s and now 101 s, a UDP socket let go of at 99 s is left
            // out, while a TCP one let go of at 50 s is included.
            const auto since = r.socket.protocol == "TCP" ? now - tcp_listed_after_close : listed_at;
            if (!r.let_go || *r.let_go >= since) out.push_back(r.socket);
        }
    }
    return out;
}

bool SocketMemory::held(std::string_view protocol, const socket_address::Endpoint& local,
                        const socket_address::Endpoint& peer) const {
    std::lock_guard guard(lock_);
    // Sockets already let go of match as well, until `forget` drops them; one without a peer never
    // matches.
    for (const auto& [pid, sockets] : by_pid_)
        for (const auto& r : sockets)
            if (r.socket.protocol == protocol && r.socket.local == local && r.socket.peer == peer) return true;
    return false;
}

std::uint64_t SocketMemory::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

std::size_t SocketMemory::size() const {
    std::lock_guard guard(lock_);
    return count_;
}

// Drops what no listing can show any more; over the bound, also the sockets let go of longest ago.
void SocketMemory::forget(Clock::time_point now, bool to_bound) {
    const auto gone = [&](const Remembered& r) { return r.let_go && now - *r.let_go > tcp_listed_after_close; };
    std::vector<Clock::time_point> let_go;
    for (auto it = by_pid_.begin(); it != by_pid_.end();) {
        count_ -= std::erase_if(it->second, gone);
        for (const auto& r : it->second)
            if (to_bound && r.let_go) let_go.push_back(*r.let_go);
        it = it->second.empty() ? by_pid_.erase(it) : std::next(it);
    }
    // Sockets still held are never dropped, so the count can stay above the bound. The empty check
    // also keeps `excess - 1` from wrapping below zero.
    if (!to_bound || count_ <= max_remembered_sockets || let_go.empty()) return;
    const std::size_t excess = std::min(count_ - max_remembered_sockets, let_go.size());
    // With 4100 remembered and at least four let go, `excess` is 4 and index 3 holds the
    // fourth-oldest time. Entries sharing that time go too, so the count may end below 4096.
    std::nth_element(let_go.begin(), let_go.begin() + static_cast<std::ptrdiff_t>(excess - 1), let_go.end());
    const Clock::time_point newest_dropped = let_go[excess - 1];
    for (auto it = by_pid_.begin(); it != by_pid_.end();) {
        count_ -= std::erase_if(it->second,
                                [&](const Remembered& r) { return r.let_go && *r.let_go <= newest_dropped; });
        it = it->second.empty() ? by_pid_.erase(it) : std::next(it);
    }
}

SocketMemory& remembered_sockets() {
    static SocketMemory* const memory = new SocketMemory;
    return *memory;
}

std::vector<ChildSocket> read_sockets(std::uint32_t pid, int pidfd, const std::string& name) {
    std::vector<ChildSocket> held;
    DIR* fds = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
    // Nothing was learned about the process, so its remembered sockets are not marked let go.
    if (!fds) return held;
    while (const dirent* entry = ::readdir(fds)) {
        // Skips `.` and `..`; the limit keeps the later cast to int in range.
        const auto number = parse_unsigned_decimal(entry->d_name, INT_MAX);
        if (!number) continue;
        // Only sockets are copied: a look at the link costs less than a copy of every pipe and file.
        char link[32];
        // `readlinkat` adds no terminator and may cut the text short; only the prefix is needed.
        const ssize_t got = ::readlinkat(::dirfd(fds), entry->d_name, link, sizeof link);
        if (got <= 0 || !std::string_view(link, static_cast<std::size_t>(got)).starts_with("socket:[")) continue;
        // The copy is close-on-exec, and closed at once: the command's socket closes when it lets go.
        const UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(*number), 0)));
        // The descriptor may have been closed since the directory was read.
        if (!copy) continue;
        if (auto socket = inet_socket(copy.get())) {
            socket->pid = pid;
            socket->process_name = name;
            held.push_back(std::move(*socket));
        }
    }
    ::closedir(fds);
    remembered_sockets().read(pid, held, Clock::now());
    return held;
}

}  // namespace lumacord::collectors::command
