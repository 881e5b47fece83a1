// One Stats tab frame at 200x50, as the run loop draws it: the store pass for the tiles and the
// three panels under the store's read guard, the copies of the collectors' lists, and the draw.
// The store is full (5,000 records): the lab capture replayed, or 5,000 distinct spoofed sources,
// the most hosts the per-frame map can hold. Four interfaces of 600 samples and 20 processes.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app.hpp"
#include "collectors/packets/capture.hpp"
#include "lab_capture.hpp"
#include "tui/tui.hpp"
#include "ui/stats.hpp"

using namespace lumacord;

namespace {

namespace pk = collectors::packets;

void fill_distinct_sources(App& app) {
    std::vector<std::shared_ptr<const pk::PacketRecord>> batch;
    for (std::size_t i = 0; i < pk::PacketCollector::store_limit; ++i) {
        pk::PacketRecord r;
        r.number = i + 1;
        r.src = fmt::format("10.{}.{}.{}", i >> 16 & 0xff, i >> 8 & 0xff, i & 0xff);
        r.dst = "10.77.0.2";
        r.protocol = "UDP";
        r.info = fmt::format("{} → 10.77.0.2 Len=18", r.src);
        r.length = 60;
        batch.push_back(std::make_shared<const pk::PacketRecord>(std::move(r)));
    }
    pk::flush_batch(*app.packets.shared().packets, batch);
}

std::vector<collectors::traffic::InterfaceStats> four_interfaces() {
    std::vector<collectors::traffic::InterfaceStats> list;
    for (const char* name : {"eth0", "lo", "wlan0", "wg0"}) {
        collectors::traffic::InterfaceStats s;
        s.name = name;
        s.rx_bytes = 123'456'789;
        s.tx_bytes = 12'345'678;
        for (std::uint64_t i = 0; i < collectors::traffic::kHistoryLength; ++i) {
            s.rx_history.push_back(i * 997 % 50'000);
            s.tx_history.push_back(i * 613 % 20'000);
        }
        list.push_back(std::move(s));
    }
    return list;
}

void draw_stats_tab(benchmark::State& state, bool spoofed) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    app.interfaces = {collectors::traffic::InterfaceInfo{"eth0", "10.77.0.2", "fd77::2", {}, 1500, true}};
    if (spoofed) {
        fill_distinct_sources(app);
    } else if (!lumacord::bench::fill_store(app)) {
        state.SkipWithError("tests/fixtures/dissect-lab-mixed.pcap is missing");
        return;
    }
    for (int i = 0; i < 20; ++i) {
        collectors::process_bandwidth::ProcessBandwidth p;
        p.process_name = fmt::format("process-{}", i);
        p.rx_bytes = 1'000'000u * static_cast<unsigned>(20 - i);
        p.tx_bytes = 1000;
        app.process_bandwidth.processes.push_back(std::move(p));
    }
    const auto interfaces = four_interfaces();
    const tui::Rect area{0, 0, 200, 50};
    tui::Buffer buf(area);
    for (auto _ : state) {
        buf.reset();
        tui::Frame frame(buf);
        const auto store = app.packets.packets();
        auto data = ui::stats::copy_stats_data(app);
        // The test App's traffic collector samples nothing: the copy it would hand over, made here.
        data.interfaces = interfaces;
        ui::stats::render_stats(frame, app, area, store.records(), data);
        benchmark::DoNotOptimize(buf.content().data());
    }
    state.counters["records"] = static_cast<double>(app.packets.packets().size());
}

}  // namespace

BENCHMARK_CAPTURE(draw_stats_tab, lab_capture, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_stats_tab, distinct_sources, true)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
