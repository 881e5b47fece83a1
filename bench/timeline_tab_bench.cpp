// Drawing the Timeline tab at 200x50 as the run loop does on every frame, with every source full:
// 2,000 tracked connections (half closed), 200 interface events, 100 alerts, gateway and DNS
// histories holding a spike, three interfaces of 600 samples and a full packet store with 50 DNS
// errors among its newest 200 records. The App has no way in for the health and traffic
// collectors' state, so the frame's steps run here one by one, with copies of a health history and
// an interface list in their place.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app.hpp"
#include "collectors/packets/capture.hpp"
#include "tui/tui.hpp"
#include "ui/timeline.hpp"

using namespace lumacord;
namespace pk = lumacord::collectors::packets;
namespace tl = lumacord::ui::timeline;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the App's own sources. Connection and interface ages are counted back from the now passed
// in, so they keep fixed distances from each other.
void fill_sources(App& app, Clock::time_point now) {
    using collectors::network_intel::AlertCategory;
    using collectors::network_intel::AlertSeverity;
    // Every third alert is Critical, 34 of the 100, and the address in each title is different.
    for (int i = 0; i < 100; ++i)
        app.intel.push_alert(i % 3 ? AlertSeverity::Warning : AlertSeverity::Critical, AlertCategory::PortScan,
                             fmt::format("Port scan from 10.77.{}.{}", i / 250, i % 250), "27 ports in 30s");

    std::vector<collectors::connections::Connection> all;
    for (int i = 0; i < 2000; ++i) {
        collectors::connections::Connection c;
        c.protocol = i % 4 ? "TCP" : "UDP";
        c.local_addr = fmt::format("10.77.0.2:{}", 30000 + i);
        c.remote_addr = i % 5 ? fmt::format("10.{}.{}.{}:443", i / 65536, i / 256 % 256, i % 256)
                              : fmt::format("[fd77::{:x}]:443", i);
        c.state = "ESTABLISHED";
        c.pid = static_cast<std::uint32_t>(1000 + i % 50);
        c.process_name = fmt::format("proc-{}", i % 50);
        all.push_back(std::move(c));
    }
    // The tracker sees all 2,000 connections ten minutes back, then just the first 1,000 two
    // seconds back. The half missing from the second list is what makes closed entries, so the two
    // updates must keep this order.
    app.connection_tracker.update(all, now - std::chrono::seconds(600));
    all.resize(1000);
    app.connection_tracker.update(all, now - std::chrono::seconds(2));

    // Pushed oldest first, from 800 down to 601 seconds ago. The cast cycles through the values 0
    // to 4, so the enum has to keep five consecutive kinds.
    for (int i = 0; i < 200; ++i)
        app.interface_events.push_back(InterfaceEvent{fmt::format("eth{}", i % 4), "10.0.0.2",
                                                      now - std::chrono::seconds(800 - i),
                                                      static_cast<InterfaceEventKind>(i % 5)});

    std::vector<std::shared_ptr<const pk::PacketRecord>> batch;
    for (std::uint64_t n = 1; n <= pk::PacketCollector::store_limit; ++n) {
        pk::PacketRecord r;
        r.number = n;
        r.src = "10.77.0.1";
        r.dst = "10.77.0.2";
        r.src_port = 53;
        r.timestamp_ns = 0;
        // Every fourth of the last 200 numbers is an error: with a limit of 5,000 those are 4804,
        // 4808 and so on to 5000, 50 in all.
        const bool dns_error = n > pk::PacketCollector::store_limit - 200 && n % 4 == 0;
        // Ordinary records with n divisible by 7 are labelled DNS too but carry plain text, so the
        // protocol alone does not tell an error.
        r.protocol = dns_error || n % 7 == 0 ? "DNS" : "TCP";
        r.info = dns_error ? "10.77.0.1 → 10.77.0.2 DNS Response, 0 answers, Name Error (NXDOMAIN)"
                           : "10.77.0.1 → 10.77.0.2 443 → 51000 [ACK] Seq=1 Ack=1 Win=502 Len=1448";
        batch.push_back(std::make_shared<const pk::PacketRecord>(std::move(r)));
    }
    pk::flush_batch(*app.packets.shared().packets, batch);
}

void draw_timeline_tab(benchmark::State& state, TimelineFilter filter) {
    App app = App::for_tests();
    const auto start = Clock::now();
    fill_sources(app, start);
    app.current_tab = Tab::Timeline;
    app.timeline_filter = filter;
    app.timeline_selected = 40;

    tl::RttHistory gateway, dns;
    std::deque<tl::Clock::time_point> probe_times;
    // The three lists are filled together and share an index: entry 0 is 300 seconds old and entry
    // 59 is 5. The gateway spikes to 180 at entry 55 over a base of 20 to 22, and DNS to 300 at
    // entry 58 over 30, with every tenth DNS probe unanswered.
    for (int i = 0; i < 60; ++i) {
        gateway.push_back(i == 55 ? std::optional<double>(180.0) : std::optional<double>(20.0 + i % 3));
        dns.push_back(i % 10 == 0 ? std::nullopt : std::optional<double>(i == 58 ? 300.0 : 30.0));
        probe_times.push_back(tl::Clock::now() - std::chrono::seconds(5 * (60 - i)));
    }
    std::vector<collectors::traffic::InterfaceStats> interfaces(3);
    const char* names[] = {"lo", "eth0", "wlan0"};
    for (int k = 0; k < 3; ++k) {
        interfaces[k].name = names[k];
        // A ramp that restarts every 37 samples, raised by 1000 per interface, so the three
        // histories differ.
        for (int i = 0; i < 600; ++i) interfaces[k].rx_history.push_back(static_cast<std::uint64_t>(1000 * (i % 37 + k)));
    }

    const tui::Rect area{0, 0, 200, 50};
    tui::Buffer buf(area);
    std::size_t shown = 0;
    for (auto _ : state) {
        // One buffer serves all iterations; resetting it clears the previous frame's cells before
        // drawing.
        buf.reset();
        tui::Frame frame(buf);
        const auto now = Clock::now();
        // timeline_events step by step, with the copies standing in for the health status.
        std::vector<tl::TimelineEvent> events;
        // Room for both sources' entries, the two possible spikes and up to 200 DNS errors, so
        // appending does not regrow the vector.
        events.reserve(app.intel.recent_alerts().size() + app.connection_tracker.entries().size() + 2 +
                       app.interface_events.size() + 200);
        tl::append_alert_events(events, app.intel.recent_alerts());
        tl::append_connection_events(events, app.connection_tracker.entries());
        // An empty result means no spike was found, and then no event is added.
        if (auto spike = tl::rtt_spike("gateway", gateway, probe_times)) events.push_back(std::move(*spike));
        if (auto spike = tl::rtt_spike("DNS", dns, probe_times)) events.push_back(std::move(*spike));
        tl::append_interface_events(events, app.interface_events);
        {
            // The inner scope lets go of the store access as soon as the errors are collected,
            // before sorting and drawing.
            const auto store = app.packets.packets();
            tl::append_dns_error_events(events, store.records(), now, 0);
        }
        // Events were appended source by source, so they are in no common time order until this
        // sort, which has to come before the draw.
        tl::sort_newest_first(events);
        // Copied inside the loop so that its cost is timed; the copy also stays alive until
        // render_timeline returns.
        const auto copy = interfaces;
        tl::render_timeline(frame, app, area, events, tl::activity_traffic(copy), now);
        // Counts the events handed to the draw, whatever the filter then shows, and carries the
        // number out of the loop for the counter.
        shown = events.size();
        benchmark::DoNotOptimize(buf.content().data());
    }
    state.counters["events"] = static_cast<double>(shown);
}

}  // namespace

// Both runs collect and sort the same kinds of events; they differ in the filter set on the App,
// so the gap between them comes from the draw.
BENCHMARK_CAPTURE(draw_timeline_tab, filter_all, TimelineFilter::All)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_timeline_tab, filter_conn, TimelineFilter::Conn)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
