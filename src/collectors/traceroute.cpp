/*
 * Checks a target, runs the system traceroute on it and turns the printed lines into hops.
 * TracerouteCollector::start puts the target and a new generation number into the shared state,
 * then hands both to a detached thread. There run_traceroute does the slow work with the mutex
 * free, and finish_run takes the mutex again to publish. The generation number ties the two halves
 * together: a result is stored only if neither start nor reset has moved the number on meanwhile.
 */
#include "collectors/traceroute.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "fatal.hpp"
#include "own_connections.hpp"

namespace lumacord::collectors::traceroute {

namespace {

// A decimal floating-point word as traceroute prints RTTs; a leading "+" is allowed, hexadecimal
// forms are not.
std::optional<double> parse_float(std::string_view word) {
    // from_chars takes no leading plus, so it is removed here. A minus after it must be refused by
    // hand, or "+-5" would be read as -5.
    if (word.starts_with('+')) {
        word.remove_prefix(1);
        if (word.starts_with('-')) return std::nullopt;
    }
    if (word.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::string_view strip_parens(std::string_view word) {
    while (word.starts_with('(')) word.remove_prefix(1);
    while (word.ends_with(')')) word.remove_suffix(1);
    return word;
}

std::optional<TracerouteHop> parse_hop_line(std::string_view line) {
    const auto words = command::split_whitespace(line);
    if (words.empty()) return std::nullopt;
    const auto number = command::parse_unsigned_decimal(words[0], 255);
    if (!number) return std::nullopt;
    if (words.size() == 1) return std::nullopt;

    TracerouteHop hop;
    hop.hop = static_cast<std::uint8_t>(*number);
    // Views into words, so words must stay alive and unchanged while parts is in use.
    const std::span<const std::string_view> parts(words.data() + 1, words.size() - 1);
    if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p == "*"; })) {
        // A silent hop always gets three cells, whatever the number of stars.
        hop.rtts.assign(3, std::nullopt);
        return hop;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part == "*") {
            // A lost probe keeps its place as an empty cell, so the cells stay in the order the
            // probes were printed.
            hop.rtts.emplace_back();
        } else if (part == "ms") {
            continue;
        } else if (auto rtt = parse_float(part)) {
            // A number that is no RTT ("nan", "1e308") still stands for one probe's reply.
            hop.rtts.push_back(command::rtt_figure(rtt));
            if (i + 1 < parts.size() && parts[i + 1] == "ms") ++i;
        } else if (!hop.ip) {
            if (part.find_first_of(".:") != std::string_view::npos)
                hop.ip = std::string(strip_parens(part));
            else
                hop.host = std::string(part);
        } else if (part.size() >= 2 && part.front() == '(' && part.back() == ')') {
            hop.ip = std::string(part.substr(1, part.size() - 2));
        }
        // Other words after the address ("!N", a second responder without parentheses) say nothing
        // the hop keeps.
    }
    return hop;
}

bool is_zone_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::vector<TracerouteHop> parse_traceroute_output(std::string_view text) {
    std::vector<TracerouteHop> hops;
    for (const auto& raw : command::split_lines(text)) {
        const std::string_view line = command::trim_ascii(raw);
        if (line.empty()) continue;
        if (auto hop = parse_hop_line(line)) hops.push_back(std::move(*hop));
    }
    return hops;
}

bool is_traceroute_target(std::string_view target) {
    // inet_pton reads up to the first NUL, so a target with a NUL inside would be judged by its
    // front part alone.
    if (target.empty() || target.size() > 64 || target.find('\0') != std::string_view::npos) return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
    // used; only the return value counts.
    std::array<unsigned char, 16> scratch{};
    const std::string whole(target);
    if (::inet_pton(AF_INET, whole.c_str(), scratch.data()) == 1) return true;
    const auto percent = target.find('%');
    // inet_pton knows no zones, so the part before "%" is tested alone: "fe80::1%eth0" is split
    // into "fe80::1" and "eth0". Without a "%" the base is the whole target.
    const std::string base(target.substr(0, percent));
    if (::inet_pton(AF_INET6, base.c_str(), scratch.data()) != 1) return false;
    if (percent == std::string_view::npos) return true;
    const std::string_view zone = target.substr(percent + 1);
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), is_zone_char);
}

Result<std::vector<TracerouteHop>> run_traceroute(const std::string& target) {
    // traceroute's UDP probes go to port 33434 and the ports after it, one per probe: 30 hops of 3.
    constexpr std::uint16_t first_probe_port = 33434, probes = 30 * 3;
    // Announced before the command starts, so the ports are on record when the first probe leaves.
    // With 90 probes they run from 33434 to 33523.
    const std::uint64_t probing = own_connections::traceroute_started(target, first_probe_port, probes);
    auto ran = command::run({"traceroute", "-n", "-q", "3", "-w", "1", "-m", "30", target},
                            {.timeout = command::TRACEROUTE_TIMEOUT, .watch_sockets = true});
    // Comes before the first return, so every outcome below has already ended the record.
    own_connections::traceroute_ended(probing);
    if (!ran.ok()) {
        if (ran.error() == command::not_found_text("traceroute")) return fail(ran.error());
        // The runner names the program before the system's text; the message names it already.
        std::string_view reason = ran.error();
        // The prefix is 12 characters long, counting the colon and the blank. The view points into
        // ran's error text, which outlives it.
        if (reason.starts_with("traceroute: ")) reason.remove_prefix(12);
        return fail(fmt::format("Failed to run traceroute: {}", reason));
    }
    if (ran->timed_out)
        return fail(fmt::format("traceroute gave no answer within {} s", command::TRACEROUTE_TIMEOUT.count()));
    // A failing exit with nothing on standard error is not taken as a failure: the hops that were
    // printed are still parsed.
    if (!ran->success()) {
        const std::string_view err = command::trim_ascii(ran->stderr_text);
        if (!err.empty()) return fail(std::string(err));
    }
    return parse_traceroute_output(ran->stdout_text);
}

// Hops and status change under one lock, so a reader can't see Done beside an unfinished list. On
// an error the hops stay as start left them, empty.
void finish_run(TracerouteShared& shared, std::uint64_t generation, Result<std::vector<TracerouteHop>> result) {
    std::lock_guard lock(shared.mutex);
    TracerouteState& state = shared.state;
    if (state.generation != generation) return;
    if (result.ok()) {
        state.hops = std::move(*result);
        state.status = TracerouteStatus::done();
    } else {
        state.status = TracerouteStatus::error(result.error());
    }
}

TracerouteCollector::TracerouteCollector() : shared_(std::make_shared<TracerouteShared>()) {}

void TracerouteCollector::start(std::string_view target) {
    std::uint64_t generation = 0;
    // The thread may outlive the text behind the caller's view, so it gets a string of its own.
    std::string copy(target);
    {
        std::lock_guard lock(shared_->mutex);
        TracerouteState& state = shared_->state;
        if (state.status.kind == TracerouteStatus::Kind::Running) return;
        state.target = copy;
        state.hops.clear();
        // Bumped under the same lock as the Running check. If a start takes number 1, a reset 2
        // and the next start 3, the first run comes back with 1 and is dropped.
        generation = ++state.generation;
        if (!is_traceroute_target(copy)) {
            // Only an address reaches the command line, so nothing from a peer can become an option.
            state.status = TracerouteStatus::error(fmt::format("Not an IP address: {}", copy));
            return;
        }
        state.status = TracerouteStatus::running();
    }
    // The thread holds its own reference to the shared state, so the collector may be destroyed
    // while a run is in flight.
    spawn_detached([shared = shared_, target = std::move(copy), generation] {
        finish_run(*shared, generation, run_traceroute(target));
    });
}

void TracerouteCollector::reset() {
    std::lock_guard lock(shared_->mutex);
    TracerouteState& state = shared_->state;
    state.target.clear();
    state.hops.clear();
    // Idle also lets the next start through at once, even while the old command is still running.
    state.status = TracerouteStatus::idle();
    ++state.generation;
}

TracerouteState TracerouteCollector::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

}  // namespace lumacord::collectors::traceroute
