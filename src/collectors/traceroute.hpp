// Traceroute to one target at a time on a background thread: the system `traceroute` command's
// numeric output parsed into hops, published with the run's status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace lumacord::collectors::traceroute {

struct TracerouteHop {
    std::uint8_t hop = 0;
    std::optional<std::string> host;          // a name word, seen before any address (rare with -n)
    std::optional<std::string> ip;            // the responding address
    std::vector<std::optional<double>> rtts;  // milliseconds per probe, none for "*"

    bool operator==(const TracerouteHop&) const = default;
};

struct TracerouteStatus {
    enum class Kind : std::uint8_t { Idle, Running, Done, Error };
    Kind kind = Kind::Idle;
    std::string message;  // Error only

    static TracerouteStatus idle() { return {}; }
    static TracerouteStatus running() { return {Kind::Running, {}}; }
    static TracerouteStatus done() { return {Kind::Done, {}}; }
    static TracerouteStatus error(std::string text) { return {Kind::Error, std::move(text)}; }

    bool operator==(const TracerouteStatus&) const = default;
};

struct TracerouteState {
    std::string target;
    std::vector<TracerouteHop> hops;
    TracerouteStatus status;
    // Bumped by every start and reset. A run stores its result only while its own number is still
    // the latest, so a run that was reset or replaced never writes over a newer one.
    std::uint64_t generation = 0;
};

// The hops of `traceroute -n` output, in output order; lines that are not hop lines are skipped.
std::vector<TracerouteHop> parse_traceroute_output(std::string_view text);

// Whether the text may be handed to traceroute: a numeric IPv4 or IPv6 address (an IPv6 address
// may carry an interface zone, fe80::1%eth0). Names and anything that could read as an option are
// refused.
bool is_traceroute_target(std::string_view target);

// Runs `traceroute -n -q 3 -w 1 -m 30 <target>` and parses it. Fails when the command cannot be
// started, or when it fails with a message on standard error.
Result<std::vector<TracerouteHop>> run_traceroute(const std::string& target);

struct TracerouteShared {
    std::mutex mutex;
    TracerouteState state;
};

// Stores a run's result, unless the run has been superseded since it started.
void finish_run(TracerouteShared& shared, std::uint64_t generation, Result<std::vector<TracerouteHop>> result);

class TracerouteCollector {
public:
    // No target, no hops, Idle.
    TracerouteCollector();

    // Starts a run to `target` unless one is Running. A target that is not an address ends at
    // once in Error, without running anything.
    void start(std::string_view target);
    // Back to Idle with no target or hops; a run still in flight is left to end, and its result
    // is dropped.
    void reset();

    TracerouteState state() const;
    template <class F>
    decltype(auto) with_state(F&& read) const {
        std::lock_guard lock(shared_->mutex);
        return std::forward<F>(read)(static_cast<const TracerouteState&>(shared_->state));
    }

private:
    std::shared_ptr<TracerouteShared> shared_;
};

}  // namespace lumacord::collectors::traceroute
