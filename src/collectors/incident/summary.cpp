// The bundle's summary.md: the capture window, the traffic's expert signals and protocols, the
// newest health, process, remote-endpoint and DNS figures, and the last alerts.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collectors/incident.hpp"
#include "format.hpp"
#include "tui/unicode.hpp"

namespace lumacord::collectors::incident {

namespace {

// Upper limit for protocols, processes, remote endpoints and domains alike; the alert timeline has
// its own below.
constexpr std::size_t shown = 5;
constexpr std::size_t shown_alerts = 10;

// Text from outside the program: no control character reaches whoever prints the file.
std::string clean(std::string_view text) { return tui::sanitize(text); }

// Highest count first; equal counts keep the map's order, so the file is the same every time.
std::vector<std::pair<std::string, std::uint64_t>> by_count(const std::map<std::string, std::uint64_t>& counts) {
    std::vector<std::pair<std::string, std::uint64_t>> list(counts.begin(), counts.end());
    // The map hands over its entries by ascending name, and the stable sort keeps that among ties:
    // a=2, b=5, c=2 comes out as b, a, c. A plain sort could swap a and c.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
}

// Prints the pairs in the order given and stops at the limit, without sorting, so callers must
// pass a list already ranked. Three pairs with a limit of 2 read like "TCP (7), UDP (3)". An empty
// list gives an empty string, which is why callers print a "none" line of their own.
template <class Pairs>
std::string join_counts(const Pairs& pairs, std::size_t limit) {
    std::string text;
    std::size_t n = 0;
    for (const auto& [name, count] : pairs) {
        if (n == limit) break;
        if (n++ > 0) text += ", ";
        text += fmt::format("{} ({})", clean(name), count);
    }
    return text;
}

// A dash stands for no measurement, so it cannot be mistaken for a round trip of 0.0ms.
std::string rtt_text(const std::optional<double>& rtt) { return rtt ? fmt::format("{:.1f}ms", *rtt) : "—"; }

// Gathers the whole summary in one string. Format strings are checked against their arguments at
// compile time, and add ends each line itself, so callers pass no newline. take moves the text out
// and is meant as the last call.
class Lines {
public:
    template <class... Args>
    void add(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
        text_ += '\n';
    }
    void blank() { text_ += '\n'; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

void capture_window(Lines& out, const FlightRecorder& r) {
    out.add("## Capture Window");
    out.blank();
    out.add("- Window: `{}`", window_text(r.window));
    // Armed, frozen and trigger lines appear only when the value is set; a bundle exported while
    // still armed has no freeze time or trigger.
    if (r.armed_at) out.add("- Armed: `{}`", format_local_timestamp(*r.armed_at));
    if (r.frozen_at) out.add("- Frozen: `{}`", format_local_timestamp(*r.frozen_at));
    if (r.freeze_reason) out.add("- Trigger: `{}`", clean(*r.freeze_reason));
    out.add("- Packets retained: `{}`", r.packets.size());
    // Zero is left out rather than printed, so the two loss lines show up only when the record has
    // a gap or starts late.
    if (r.dropped_packets > 0)
        out.add("- Packets dropped: `{}` (missing inside this bundle's time span: the kernel dropped them before the "
                "capture could read them)",
                r.dropped_packets);
    if (r.packets_over_budget > 0)
        out.add("- Packets let go for memory: `{}` (big packets filled the {} kept for packets before the {}-packet "
                "limit, so the oldest of the window went early)",
                r.packets_over_budget, format_bytes(FlightRecorder::packet_byte_budget), FlightRecorder::packet_limit);
    out.add("- Connection snapshots: `{}`  Health snapshots: `{}`  Alert events: `{}`", r.connection_snapshots.size(),
            r.health_snapshots.size(), r.alert_events.size());
    out.blank();
}

void traffic_signals(Lines& out, const FlightRecorder& r) {
    std::map<std::string, std::uint64_t> protocols;
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
    // One pass over the packets still held, so these figures cover the retained record and not
    // packets that have already aged out. A packet whose level is neither Error nor Warning counts
    // only towards its protocol.
    for (const auto& recorded : r.packets) {
        const auto& packet = *recorded.packet;
        ++protocols[packet.protocol];
        if (packet.expert == packets::ExpertLevel::Error) ++errors;
        if (packet.expert == packets::ExpertLevel::Warning) ++warnings;
    }
    out.add("## Traffic Signals");
    out.blank();
    out.add("- Expert errors: `{}`", errors);
    out.add("- Expert warnings: `{}`", warnings);
    if (r.packets.empty())
        out.add("- Top protocols: none captured");
    else
        out.add("- Top protocols: {}", join_counts(by_count(protocols), shown));
    out.blank();
}

void health_section(Lines& out, const FlightRecorder& r) {
    out.add("## Health");
    out.blank();
    if (r.health_snapshots.empty()) {
        out.add("- No health samples captured");
    } else {
        // record() appends at the back, so this is the newest sample; the section shows that one
        // reading, not an average over the window.
        const auto& h = r.health_snapshots.back();
        out.add("- Gateway: RTT {}  Loss {}", rtt_text(h.gateway_rtt_ms), format_loss(h.gateway_loss_pct));
        out.add("- DNS: RTT {}  Loss {}", rtt_text(h.dns_rtt_ms), format_loss(h.dns_loss_pct));
    }
    out.blank();
}

void top_processes(Lines& out, const FlightRecorder& r) {
    out.add("## Top Processes");
    out.blank();
    if (r.bandwidth_snapshots.empty()) {
        out.add("- No bandwidth samples captured");
    } else if (r.bandwidth_snapshots.back().top_processes.empty()) {
        out.add("- No process bandwidth snapshot available");
    } else {
        const auto& list = r.bandwidth_snapshots.back().top_processes;
        // The list keeps the order the recorder stored, so its first five are printed without
        // sorting again.
        for (std::size_t i = 0; i < std::min(list.size(), shown); ++i) {
            const auto& p = list[i];
            // Rates are divided by 1000, not 1024: 1,500 prints as 1.5 KB/s. A process without a
            // known pid gets a dash.
            out.add("- `{}` (pid `{}`): RX `{:.1f} KB/s`, TX `{:.1f} KB/s`, conns `{}`", clean(p.process_name),
                    p.pid ? std::to_string(*p.pid) : "—", p.rx_rate / 1000.0, p.tx_rate / 1000.0, p.connection_count);
        }
    }
    out.blank();
}

void remote_endpoints(Lines& out, const FlightRecorder& r) {
    out.add("## Top Remote Endpoints");
    out.blank();
    if (r.connection_snapshots.empty()) {
        out.add("- No connection snapshots captured");
    } else if (r.connection_snapshots.back().connections->empty()) {
        out.add("- No active connections in latest snapshot");
    } else {
        std::map<std::string, std::uint64_t> remotes;
        // Counts connections by equal remote_addr text in the newest snapshot only. Three entries
        // with the same text become one line reading "3 connections", and by_count then ranks the
        // lines.
        for (const auto& c : *r.connection_snapshots.back().connections) ++remotes[c.remote_addr];
        const auto list = by_count(remotes);
        for (std::size_t i = 0; i < std::min(list.size(), shown); ++i)
            out.add("- `{}` — {} connections", clean(list[i].first), list[i].second);
    }
    out.blank();
}

void dns_section(Lines& out, const FlightRecorder& r) {
    out.add("## DNS");
    out.blank();
    if (r.dns_snapshots.empty()) {
        out.add("- No DNS samples captured");
    } else {
        const auto& d = r.dns_snapshots.back();
        out.add("- Queries: `{}`  Responses: `{}`  NXDOMAIN: `{}`", d.total_queries, d.total_responses, d.nxdomain_count);
        if (d.top_domains.empty())
            out.add("- Top domains: none");
        else
            out.add("- Top domains: {}", join_counts(d.top_domains, shown));
    }
    out.blank();
}

void alert_timeline(Lines& out, const FlightRecorder& r) {
    out.add("## Alert Timeline");
    out.blank();
    if (r.alert_events.empty()) {
        out.add("- No alert events captured");
        // This section closes the document, so neither path adds the blank line that the other
        // sections end with.
        return;
    }
    // Start of the last ten alerts, still printed oldest first. With 14 events first is 4 and
    // indices 4 to 13 are shown; with 3 it is 0. Taking the minimum before subtracting keeps the
    // unsigned result from wrapping round.
    const std::size_t first = r.alert_events.size() - std::min(r.alert_events.size(), shown_alerts);
    for (std::size_t i = first; i < r.alert_events.size(); ++i) {
        const auto& a = r.alert_events[i];
        out.add("- `{}` {} / {} — {} ({})", a.timestamp, a.severity, a.category, clean(a.message), clean(a.detail));
    }
}

}  // namespace

// The order of calls is the order of sections. Each one reads the recorder directly and holds
// references into its queues, so the recorder must not record while the summary is being built.
std::string write_incident_summary(const FlightRecorder& recorder) {
    Lines out;
    out.add("# LumaCord Incident Bundle");
    out.blank();
    capture_window(out, recorder);
    traffic_signals(out, recorder);
    health_section(out, recorder);
    top_processes(out, recorder);
    remote_endpoints(out, recorder);
    dns_section(out, recorder);
    alert_timeline(out, recorder);
    return out.take();
}

}  // namespace lumacord::collectors::incident
