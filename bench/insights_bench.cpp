// The Insights tab at 200x50 as the run loop draws it on every frame (every rule recomputed: the
// whole store walked for the DNS error rate, 1,000 recent alerts turned into cards and sorted),
// and the snapshot the tick builds for the insights engine, over a full store of 5,000 records
// of which 2,500 are DNS.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app.hpp"
#include "collectors/packets/capture.hpp"
#include "tui/tui.hpp"
#include "ui/insights.hpp"
#include "ui/screens.hpp"

using namespace lumacord;
namespace pk = collectors::packets;

namespace {

// Every field is derived from the index alone, so each call yields the same records and both
// benchmarks work on equal input.
std::vector<std::shared_ptr<const pk::PacketRecord>> full_store() {
    std::vector<std::shared_ptr<const pk::PacketRecord>> out;
    for (int i = 0; i < 5000; ++i) {
        pk::PacketRecord r;
        r.number = static_cast<std::uint64_t>(i + 1);
        r.src = fmt::format("10.0.{}.{}", i / 250 % 4, i % 250);
        r.dst = fmt::format("10.1.{}.{}", i % 7, i % 31);
        if (i % 2 == 0) {
            r.protocol = "DNS";
            // Even indexes alternate between query and response, and every other response is an
            // NXDOMAIN: i = 0 and 4 are queries, 2 is NXDOMAIN, 6 is "No error". That makes 625
            // failures among 1,250 responses.
            r.info = i % 4 == 0 ? fmt::format("{} → {} DNS Query A host{}.example.com", r.src, r.dst, i % 97)
                                : fmt::format("{} → {} DNS Response, 0 answers, {}", r.dst, r.src,
                                              i % 8 == 2 ? "NXDOMAIN" : "No error");
        } else {
            r.protocol = i % 3 ? "TCP" : "UDP";
            r.info = fmt::format("{} → {} 443 → 51000 [ACK] Seq=1 Ack=1 Win=501 Len=1200", r.src, r.dst);
        }
        if (i % 5 == 0) r.dst_host = fmt::format("name{}.lab", i % 61);
        if (i % 50 == 0) r.expert = pk::ExpertLevel::Warning;
        // Comes after the warning so that Error wins where both apply, at i = 0 and i = 3850.
        if (i % 77 == 0) r.expert = pk::ExpertLevel::Error;
        out.push_back(std::make_shared<const pk::PacketRecord>(std::move(r)));
    }
    return out;
}

void fill(App& app) {
    auto store = full_store();
    pk::flush_batch(*app.packets.shared().packets, store);
    using collectors::network_intel::AlertCategory;
    using collectors::network_intel::AlertSeverity;
    // Every tenth alert is critical, 100 of the 1,000, and the number in the title keeps each text
    // distinct.
    for (int i = 0; i < 1000; ++i)
        app.intel.push_alert(i % 10 ? AlertSeverity::Warning : AlertSeverity::Critical, AlertCategory::DnsTunnel,
                             fmt::format("Possible DNS tunnel via t{}.example.com", i), "long random labels");
}

// The app is filled once before the loop, so only clearing the buffer and drawing are timed.
void draw_insights_tab(benchmark::State& state) {
    LumacordConfig config;
    config.insights_enabled = true;
    config.insights_endpoint = "http://127.0.0.1:9";  // never asked: no snapshot is submitted
    App app = App::for_tests(config);
    app.current_tab = Tab::Insights;
    fill(app);
    const tui::Rect area{0, 0, 200, 50};
    tui::Buffer buf(area);
    for (auto _ : state) {
        // Each pass starts from a cleared buffer, so no cells of the frame before are left in it.
        buf.reset();
        tui::Frame frame(buf);
        ui::insights::render_insights_tab(frame, app, area);
        benchmark::DoNotOptimize(buf.content().data());
    }
}

void build_snapshot(benchmark::State& state) {
    const auto store = full_store();
    std::vector<collectors::connections::Connection> connections(200);
    // Indexes divisible by 3 are TIME-WAIT: 67 of the 200, against 133 ESTABLISHED.
    for (std::size_t i = 0; i < connections.size(); ++i) connections[i].state = i % 3 ? "ESTABLISHED" : "TIME-WAIT";
    const collectors::health::HealthStatus health;
    for (auto _ : state) {
        // The snapshot lives for one pass, so destroying it is part of the measured time.
        auto snapshot = collectors::insights::build_insight_snapshot(store, connections, health, "12 KB/s", "3 KB/s");
        benchmark::DoNotOptimize(snapshot);
    }
}

}  // namespace

// Each repetition calls the function anew and so rebuilds its data untimed; only the aggregates
// over the five are printed.
BENCHMARK(draw_insights_tab)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(build_snapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
