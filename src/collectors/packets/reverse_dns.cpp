// Reverse DNS through the system's `host` command, behind a cache that the capture thread and the
// screens read without waiting: a miss queues the address for one worker thread and answers "no
// name yet"; the name shows up on a later lookup.
#include "collectors/packets/reverse_dns.hpp"

#include <arpa/inet.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "collectors/packets/frame.hpp"
#include "fatal.hpp"
#include "theme.hpp"
#include "keyed_hash.hpp"

namespace lumacord::collectors::packets {

namespace {

using Instant = std::chrono::steady_clock::time_point;

struct Resolved {
    std::string name;
};
struct NotFound {};
struct Pending {
    Instant queued_at;
};
using DnsCacheEntry = std::variant<Resolved, NotFound, Pending>;

// One `host` run: the PTR name it asks for and when it ran, on the capture's clock.
struct OwnLookup {
    std::uint64_t serial = 0;
    std::string name;  // lower case
    std::int64_t started_ns = 0;
    std::optional<std::int64_t> ended_ns;  // none while `host` runs
};

// `host -W 1` waits one second per try; this bounds a resolver that hangs regardless.
constexpr std::chrono::seconds host_timeout{10};

// A PTR answer that reads as an address ("8.8.8.8", "8.8.8.010", "2001:db8::1") is no name: shown
// in its place, it would pass one host off as another. inet_aton takes every dotted and numeric
// form a reader could take for IPv4.
bool reads_as_address(std::string_view name) {
    if (name.size() >= 64) return false;
    const std::string text(name);
    in_addr v4{};
    in6_addr v6{};
    return ::inet_aton(text.c_str(), &v4) != 0 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

struct DnsResolver::Shared {
    std::mutex lock;
    std::condition_variable wake;
    // Keyed (senders choose the addresses), and heterogeneous: the capture thread probes with a
    // string_view and allocates only on a miss.
    std::unordered_map<std::string, DnsCacheEntry, keyed_hash::KeyedHash, std::equal_to<>> cache;
    std::deque<std::string> queue;
    std::deque<OwnLookup> own_lookups;  // oldest first
    std::uint64_t last_serial = 0;
    bool closed = false;
    // The worker starts with the first queued address, so a resolver that is never asked for a
    // name (a test App, a screen that shows no packets) costs no thread.
    bool worker_started = false;
    std::optional<std::string> error;
    Lookup resolve;
    Clock now;
    WallClock wall_now;

    // Drops the first entries in the map's own order (unrelated to age); a pending address among
    // them is simply queued again on its next lookup. Called with the lock held.
    void trim() {
        if (cache.size() <= max_cache_entries) return;
        auto it = cache.begin();
        for (std::size_t i = 0; i < evicted_per_trim && it != cache.end(); ++i) it = cache.erase(it);
    }

    void forget_old_own_lookups() {
        const std::int64_t memory = std::chrono::nanoseconds(own_lookup_memory).count();
        const std::int64_t at = wall_now();
        while (own_lookups.size() > max_own_lookups ||
               (!own_lookups.empty() && own_lookups.front().ended_ns && at - *own_lookups.front().ended_ns > memory))
            own_lookups.pop_front();
    }

    // A full queue or a closed one drops the send; the entry stays pending and is retried once stale.
    // Called with the lock held; `self` is this state, handed to the worker when it starts.
    void send(std::string address, const std::shared_ptr<Shared>& self);
};

// Owned by every copy of the resolver, not by the worker: when the last copy goes, the queue
// closes and the worker ends.
struct DnsResolver::Sender {
    explicit Sender(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    std::shared_ptr<Shared> shared;
    ~Sender() {
        {
            std::lock_guard guard(shared->lock);
            shared->closed = true;
        }
        shared->wake.notify_all();
    }
};

namespace {

void dns_resolver_thread(const std::shared_ptr<DnsResolver::Shared>& s) {
    for (;;) {
        std::string address;
        std::optional<std::uint64_t> own;
        {
            std::unique_lock guard(s->lock);
            s->wake.wait(guard, [&] { return s->closed || !s->queue.empty(); });
            if (s->closed) return;
            address = std::move(s->queue.front());
            s->queue.pop_front();
            // Stamped before `host` starts, so its query is never captured before its lookup is known.
            if (auto name = ptr_query_name(address)) {
                s->own_lookups.push_back(OwnLookup{++s->last_serial, lowercase(*name), s->wall_now(), std::nullopt});
                own = s->last_serial;
                s->forget_old_own_lookups();
            }
        }
        // The command runs without the lock: lookups keep answering from the cache meanwhile.
        auto name = s->resolve(address);
        std::lock_guard guard(s->lock);
        if (own) {
            for (auto it = s->own_lookups.rbegin(); it != s->own_lookups.rend(); ++it) {
                if (it->serial != *own) continue;
                it->ended_ns = s->wall_now();
                break;
            }
        }
        if (name.ok()) s->error.reset();
        else s->error = name.error();
        DnsCacheEntry entry = name.ok() && *name ? DnsCacheEntry{Resolved{std::move(**name)}} : DnsCacheEntry{NotFound{}};
        s->cache.insert_or_assign(std::move(address), std::move(entry));
        s->trim();
    }
}

}  // namespace

void DnsResolver::Shared::send(std::string address, const std::shared_ptr<Shared>& self) {
    if (closed || queue.size() >= max_queued) return;
    queue.push_back(std::move(address));
    if (!worker_started) {
        // The worker's first step takes this lock, so it waits until the caller lets go.
        worker_started = true;
        spawn_detached([self] { dns_resolver_thread(self); });
    }
    wake.notify_one();
}

DnsResolver::DnsResolver(Lookup lookup, Clock now, WallClock wall_now) : shared_(std::make_shared<Shared>()) {
    shared_->resolve = std::move(lookup);
    shared_->now = std::move(now);
    shared_->wall_now = std::move(wall_now);
    sender_ = std::make_shared<Sender>(shared_);
}

std::optional<std::string> DnsResolver::lookup(std::string_view address) const {
    if (address.empty() || address == "—") return std::nullopt;
    Shared& s = *shared_;
    std::lock_guard guard(s.lock);
    // The clock only where an entry is waiting or new: two lookups per packet would otherwise read
    // it twice for every packet of a busy link.
    auto it = s.cache.find(address);
    if (it != s.cache.end()) {
        if (auto* resolved = std::get_if<Resolved>(&it->second)) return resolved->name;
        auto* pending = std::get_if<Pending>(&it->second);
        if (!pending) return std::nullopt;
        const Instant now = s.now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - pending->queued_at).count() <= 4) return std::nullopt;
        pending->queued_at = now;
        s.send(std::string(address), shared_);
        return std::nullopt;
    }
    s.cache.emplace(std::string(address), Pending{s.now()});
    s.send(std::string(address), shared_);
    // Pending entries count too, or a flood of new addresses would grow the cache between worker steps.
    s.trim();
    return std::nullopt;
}

std::int64_t DnsResolver::wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::uint64_t> DnsResolver::own_lookup_at(std::string_view name, std::int64_t at_ns) const {
    // Every name asked ends in "in-addr.arpa" or "ip6.arpa": other names cost no lock.
    if (name.size() < 5 || lowercase(name.substr(name.size() - 5)) != ".arpa") return std::nullopt;
    const std::string lower = lowercase(name);
    // Capture times come in whole microseconds, cut down from the moment the packet left.
    constexpr std::int64_t capture_resolution_ns = 1000;
    std::lock_guard guard(shared_->lock);
    shared_->forget_old_own_lookups();
    for (auto it = shared_->own_lookups.rbegin(); it != shared_->own_lookups.rend(); ++it) {
        if (it->name != lower || at_ns < it->started_ns - capture_resolution_ns) continue;
        if (it->ended_ns && at_ns > *it->ended_ns) continue;
        return it->serial;
    }
    return std::nullopt;
}

std::optional<std::string> ptr_query_name(std::string_view address) {
    if (address.empty() || address.size() > 64) return std::nullopt;
    const std::string text(address.substr(0, address.find('%')));
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1)
        return fmt::format("{}.{}.{}.{}.in-addr.arpa", v4[3], v4[2], v4[1], v4[0]);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::nullopt;
    constexpr std::string_view hex = "0123456789abcdef";
    std::string name;
    name.reserve(72);
    for (auto it = v6.rbegin(); it != v6.rend(); ++it) {
        name += hex[*it & 0x0F];
        name += '.';
        name += hex[*it >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

std::optional<std::string> DnsResolver::error() const {
    std::lock_guard guard(shared_->lock);
    return shared_->error;
}

std::size_t DnsResolver::cached_count() const {
    std::lock_guard guard(shared_->lock);
    return shared_->cache.size();
}

std::optional<std::string> parse_host_output(std::string_view output) {
    for (const std::string& line : command::split_lines(output)) {
        if (line.find("domain name pointer") == std::string::npos) continue;
        // Only the first PTR line counts.
        const std::size_t at = line.rfind("pointer ");
        if (at == std::string::npos) return std::nullopt;
        std::string_view name = std::string_view(line).substr(at + 8);
        while (name.ends_with('.')) name.remove_suffix(1);
        if (name.empty() || reads_as_address(name)) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

Result<std::optional<std::string>> reverse_lookup(std::string_view address) {
    // Only an address literal is looked up: a host name would be resolved forwards first, and
    // text from the wire must never become an option or any other argument of `host`.
    const auto canonical = resolver_address(address);
    if (!canonical) return std::optional<std::string>();
    auto out = command::run({"host", "-W", "1", *canonical},
                            {.timeout = host_timeout, .max_output = 64 * 1024, .watch_sockets = true});
    // Only a missing `host` is an error to show: a program that is quitting answers no name.
    if (!out.ok()) {
        if (out.error() == command::not_found_text("host")) return fail(out.error());
        return std::optional<std::string>();
    }
    if (!out->success()) return std::optional<std::string>();
    return parse_host_output(out->stdout_text);
}

}  // namespace lumacord::collectors::packets
