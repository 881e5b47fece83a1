/*
 * Runs the system ping against a gateway and a DNS server, turns its printed summary into loss and
 * average RTT, and keeps the latest figures plus a bounded history for readers on other threads. A
 * start claims the probing flag and spawns a detached pass; the pass pings one target after the
 * other, records each result under the mutex and clears the flag at the end. Parsing and recording
 * take no lock themselves, so code working on the shared status must already hold it.
 */
#include "collectors/health.hpp"

#include <charconv>
#include <limits>

#include "collectors/command.hpp"
#include "fatal.hpp"

namespace lumacord::collectors::health {

namespace {

using command::parse_f64;
using command::split_whitespace;
using command::trim_ascii;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Within one line that mentions loss: the first word ending in "%" that is a number, else the
// "N% packet loss" or "N% loss" part of the comma-separated list.
std::optional<double> loss_in_line(std::string_view line) {
    for (std::string_view word : split_whitespace(line)) {
        // The percent sign has to end the word, so "0%" in "3 received, 0% packet loss" is taken
        // here, while "(0%" still carries its parenthesis and is left to the comma-separated pass
        // below.
        if (!word.ends_with('%')) continue;
        while (word.ends_with('%')) word.remove_suffix(1);
        if (auto value = parse_f64(word)) return value;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        std::string_view part = trim_ascii(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (contains(part, "% packet loss") || contains(part, "% loss")) {
            std::string_view before = trim_ascii(part.substr(0, part.find('%')));
            if (auto value = parse_f64(before)) return value;
            // "Lost = 0 (0% loss)": the number is the last word, behind a parenthesis.
            auto words = split_whitespace(before);
            if (!words.empty()) {
                // For "Lost = 0 (0% loss)" the text before the percent sign is "Lost = 0 (0"; its
                // last word "(0" loses the parenthesis and gives 0.
                std::string_view last = words.back();
                while (last.starts_with('(')) last.remove_prefix(1);
                if (auto value = parse_f64(last)) return value;
            }
        }
        // Tested after the part is examined, so the text behind the last comma is searched too.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

// Value and time are pushed and trimmed together, which keeps both deques in step. A probe without
// an RTT still adds an empty entry, and the 61st entry pushes out the oldest.
void record(std::optional<double>& rtt, double& loss, std::deque<std::optional<double>>& history,
            std::deque<std::chrono::steady_clock::time_point>& times, const PingResult& result,
            std::chrono::steady_clock::time_point at) {
    rtt = result.rtt_ms;
    loss = result.loss_pct;
    history.push_back(result.rtt_ms);
    times.push_back(at);
    if (history.size() > kHealthHistoryLength) history.pop_front();
    if (times.size() > kHealthHistoryLength) times.pop_front();
}

}  // namespace

PingResult parse_ping_output(std::string_view text) {
    PingResult result;
    auto lines = command::split_lines(text);

    for (const auto& line : lines) {
        if (!contains(line, "packet loss") && !contains(line, "% loss")) continue;
        if (auto loss = loss_in_line(line)) {
            // The first line that yields a number settles the loss, even when the number is
            // rejected as a figure. With no such line the result keeps its default of 100.
            result.loss_pct = command::loss_figure(*loss).value_or(LOSS_NOT_MEASURED);
            break;
        }
    }

    for (const auto& line : lines) {
        std::string_view l = line;
        auto eq = l.find('=');
        if (!contains(l, "min/avg/max") || eq == std::string_view::npos) continue;
        std::string_view values = l.substr(eq + 1);
        values = trim_ascii(values.substr(0, values.find('=')));
        auto slash = values.find('/');
        if (slash == std::string_view::npos) continue;
        // The average is the second field: "min/avg/max/mdev = 0.3/0.5/0.9/0.1 ms" leaves
        // "0.5/0.9/0.1 ms" after the first slash, then "0.5".
        std::string_view second = values.substr(slash + 1);
        second = trim_ascii(second.substr(0, second.find('/')));
        result.rtt_ms = command::rtt_figure(parse_f64(second));
        return result;
    }

    constexpr std::string_view average = "Average =";
    for (const auto& line : lines) {
        std::string_view l = line;
        auto at = l.find(average);
        if (at == std::string_view::npos) continue;
        std::string_view value = l.substr(at + average.size());
        value = trim_ascii(value.substr(0, value.find(average)));
        while (value.ends_with("ms")) value.remove_suffix(2);
        // "Average = 2ms" arrives here as "2", with the unit already stripped.
        result.rtt_ms = command::rtt_figure(parse_f64(trim_ascii(value)));
        return result;
    }
    return result;
}

bool is_ping_target(std::string_view host) { return command::address_argument(host).has_value(); }

std::optional<PingResult> ping_host(const std::string& host) {
    const auto address = command::address_argument(host);
    if (!address) return PingResult{};
    auto ping = command::run({"ping", "-c", "3", "-W", "1", *address}, {.timeout = command::PING_TIMEOUT});
    if (!ping.ok()) return PingResult{.rtt_ms = std::nullopt, .loss_pct = 100.0, .error = ping.error()};
    // An empty optional differs from an empty PingResult: probe_pass then records nothing, not
    // even a history entry.
    if (ping->timed_out) return std::nullopt;
    return parse_ping_output(ping->stdout_text);
}

void record_gateway_probe(HealthStatus& s, const PingResult& result, std::chrono::steady_clock::time_point at) {
    record(s.gateway_rtt_ms, s.gateway_loss_pct, s.gateway_history, s.gateway_probe_times, result, at);
    // Overwritten on each probe, so a result without an error clears an earlier one.
    s.error = result.error;
}

void forget_gateway(HealthStatus& s) {
    s.gateway_rtt_ms.reset();
    s.gateway_loss_pct = 100.0;
}

// Works on its own copy, so the stored history survives; DNS figures and the error pass through
// unchanged.
HealthStatus shown_status(HealthStatus status, bool has_gateway) {
    if (!has_gateway) {
        status.gateway_rtt_ms.reset();
        status.gateway_loss_pct = LOSS_NOT_MEASURED;
        status.gateway_history.clear();
        status.gateway_probe_times.clear();
    }
    return status;
}

void record_dns_probe(HealthStatus& s, const PingResult& result, std::chrono::steady_clock::time_point at) {
    record(s.dns_rtt_ms, s.dns_loss_pct, s.dns_history, s.dns_probe_times, result, at);
    s.error = result.error;
}

void probe_pass(HealthShared& shared, const std::optional<std::string>& gateway,
                const std::optional<std::string>& dns) {
    if (gateway) {
        // The ping runs before the lock is taken, so readers of the status never wait for it.
        if (auto result = ping_host(*gateway)) {
            std::lock_guard lock(shared.mutex);
            record_gateway_probe(shared.status, *result);
        }
    } else {
        std::lock_guard lock(shared.mutex);
        forget_gateway(shared.status);
    }
    if (dns) {
        if (auto result = ping_host(*dns)) {
            std::lock_guard lock(shared.mutex);
            record_dns_probe(shared.status, *result);
        }
    }
    // Cleared last, because from here on start() may launch another pass.
    shared.probing.store(false);
}

HealthProber::HealthProber() : shared_(std::make_shared<HealthShared>()) {}

void HealthProber::start(std::optional<std::string> gateway, std::optional<std::string> dns) {
    bool idle = false;
    // Testing and setting the flag is one atomic step, so of two simultaneous calls only one
    // starts a pass.
    if (!shared_->probing.compare_exchange_strong(idle, true)) return;
    // The thread holds its own shared_ptr and its own address strings, so a pass can outlive the
    // prober.
    spawn_detached([shared = shared_, gateway = std::move(gateway), dns = std::move(dns)] {
        probe_pass(*shared, gateway, dns);
    });
}

HealthStatus HealthProber::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

}  // namespace lumacord::collectors::health
