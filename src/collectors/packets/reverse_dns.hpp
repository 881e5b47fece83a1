// Reverse DNS: a cache of address -> host name that the capture thread and the screens read without
// ever waiting, fed by one worker thread that runs `host` for addresses not yet known.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace lumacord::collectors::packets {

// One blocking lookup with `host -W 1 <address>`. Only text that parses as an IPv4 or IPv6 address
// is looked up (never a host name, never an option); no name when there is no PTR answer. Fails
// only when `host` is not installed ("host not found (install bind9-host)").
Result<std::optional<std::string>> reverse_lookup(std::string_view address);

// The name in `host` output: the first line holding "domain name pointer", after its last
// "pointer ", without trailing dots; none when empty or absent.
std::optional<std::string> parse_host_output(std::string_view output);

// The name a reverse lookup of the address asks the DNS for ("1.0.77.10.in-addr.arpa", the 32
// nibbles of an IPv6 address under "ip6.arpa"); none for text that is not an address.
std::optional<std::string> ptr_query_name(std::string_view address);

class DnsResolver {
public:
    // A failed lookup is a resolver that cannot run at all: its error is shown until a lookup works.
    using Lookup = std::function<Result<std::optional<std::string>>(const std::string& address)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Unix epoch nanoseconds, the clock packet capture times are read on.
    using WallClock = std::function<std::int64_t()>;

    // Bounds on what outside traffic can make the resolver hold: a flood of spoofed addresses
    // evicts cache entries and waits for queue room instead of growing either without limit.
    static constexpr std::size_t max_cache_entries = 4096;
    static constexpr std::size_t evicted_per_trim = 1024;
    static constexpr std::size_t max_queued = 256;
    // A pending lookup older than this (whole seconds) is queued again on the next lookup.
    static constexpr std::chrono::seconds requeue_after{5};

    // Creates the cache and the queue; the worker thread (detached; it ends once every copy of this
    // resolver is gone) starts with the first lookup that queues an address. Tests and benchmarks
    // pass their own lookup and clock.
    explicit DnsResolver(Lookup lookup = reverse_lookup, Clock now = std::chrono::steady_clock::now,
                         WallClock wall_now = wall_clock_ns);
    static std::int64_t wall_clock_ns();

    // The cached name of an address, or none: not known, no name, or still pending (then the
    // address is queued for the worker). "" and "—" are never queued. Takes only the cache lock.
    std::optional<std::string> lookup(std::string_view address) const;

    // Why the last lookup the worker made failed (`host` missing); none once a later one works.
    std::optional<std::string> error() const;

    // Entries in the cache (resolved, not found and pending).
    std::size_t cached_count() const;

    // The program's own lookups, by which the capture tells the `host` queries this resolver caused
    // from another process's DNS traffic: the serial number of the lookup of `name` (a PTR name,
    // any letter case) whose `host` was running at `at_ns` (Unix epoch nanoseconds, a packet's
    // capture time), if there was one. A lookup counts as running from just before its `host`
    // starts until just after it has ended; lookups that ended more than `own_lookup_memory` ago
    // (a capture running that far behind) are forgotten, and at most `max_own_lookups` are kept.
    static constexpr std::chrono::seconds own_lookup_memory{15};
    static constexpr std::size_t max_own_lookups = 1024;
    std::optional<std::uint64_t> own_lookup_at(std::string_view name, std::int64_t at_ns) const;

    struct Shared;

private:
    struct Sender;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Sender> sender_;
};

}  // namespace lumacord::collectors::packets
