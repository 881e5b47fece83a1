// Ping health of the default gateway and the first DNS server: RTT, loss and a 60-probe RTT
// history of each, measured by the system `ping` on a background pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumacord::collectors::health {

inline constexpr std::size_t kHealthHistoryLength = 60;

// A loss that is no measurement: there is no gateway to probe, or ping printed a figure no probe
// can give (not finite, outside 0-100). Screens show "—" for it, never a percentage.
inline constexpr double LOSS_NOT_MEASURED = std::numeric_limits<double>::quiet_NaN();
inline bool loss_measured(double percent) { return !std::isnan(percent); }

struct HealthStatus {
    std::optional<double> gateway_rtt_ms;
    std::optional<double> dns_rtt_ms;
    std::deque<std::optional<double>> gateway_history;  // one entry per probe, absent without an RTT
    std::deque<std::optional<double>> dns_history;
    // When each history entry was measured, in step with the history: probe passes run at the
    // tick's pace, stretched by slow pings, so an entry's age is never its position times a step.
    std::deque<std::chrono::steady_clock::time_point> gateway_probe_times;
    std::deque<std::chrono::steady_clock::time_point> dns_probe_times;
    // Until a target has been probed it counts as unreachable; LOSS_NOT_MEASURED when ping's
    // figure was none.
    double gateway_loss_pct = 100.0;
    double dns_loss_pct = 100.0;
    // Why the last probe measured nothing: ping could not be started ("ping not found (install
    // iputils-ping)"). A missing ping is a failure on screen, never a 100 % loss.
    std::optional<std::string> error;
};

struct PingResult {
    std::optional<double> rtt_ms;  // the average RTT
    double loss_pct = 100.0;
    std::optional<std::string> error = std::nullopt;  // ping could not be started

    bool operator==(const PingResult&) const = default;
};

// Loss and average RTT from ping's summary lines (the iputils form and the "Average =" form). A
// loss that is no figure is LOSS_NOT_MEASURED, an RTT that is none is absent.
PingResult parse_ping_output(std::string_view text);

// Whether the text may be handed to ping: an IPv4 or IPv6 address (with an optional "%zone" on
// IPv6), so nothing read from outside can become a host name lookup or an option.
bool is_ping_target(std::string_view host);

// Runs `ping -c 3 -W 1 <host>` on the calling thread. A host that is not an address gives no RTT
// and 100 % loss, a ping that cannot be started the same with its error; a ping killed at its
// time-out gives none, and the figures known before stay.
std::optional<PingResult> ping_host(const std::string& host);

void record_gateway_probe(HealthStatus& status, const PingResult& result,
                          std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
// A pass without a gateway (the default route is gone): its last figures no longer hold, so the
// gateway is back where it was before its first probe. The history keeps the probes it had.
void forget_gateway(HealthStatus& status);
// The status as the screens show it: without a gateway, no gateway figure at all (RTT absent, loss
// not measured, no history to draw a sparkline or a trend from), even between the route's removal
// and the next probe pass.
HealthStatus shown_status(HealthStatus status, bool has_gateway);
void record_dns_probe(HealthStatus& status, const PingResult& result,
                      std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

// What a probe pass shares with the handle.
struct HealthShared {
    std::mutex mutex;
    HealthStatus status;
    std::atomic<bool> probing{false};
};

// One probe pass as the prober's thread runs it: the gateway, then the DNS server, each stored as
// soon as it is measured.
void probe_pass(HealthShared& shared, const std::optional<std::string>& gateway,
                const std::optional<std::string>& dns);

class HealthProber {
public:
    HealthProber();

    // Starts one probe pass on its own thread unless one is still running.
    void start(std::optional<std::string> gateway, std::optional<std::string> dns);
    bool probing() const { return shared_->probing.load(); }

    HealthStatus status() const;
    // Runs `read` on the status with the lock held.
    template <class F>
    decltype(auto) with_status(F&& read) const {
        std::lock_guard lock(shared_->mutex);
        return std::forward<F>(read)(static_cast<const HealthStatus&>(shared_->status));
    }

private:
    std::shared_ptr<HealthShared> shared_;
};

}  // namespace lumacord::collectors::health
