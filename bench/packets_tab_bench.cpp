// Drawing the Packets tab at 200x50 with a full packet store (5,000 records) and a display filter,
// as the run loop does on every frame: filter the store, build the visible rows with their host and
// service names, and draw the selected packet's detail and hex dump. The records are the lab
// capture's frames run through the capture path again and again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app.hpp"
#include "lab_capture.hpp"
#include "tui/tui.hpp"
#include "ui/screens.hpp"

using namespace lumacord;

namespace {

void draw_packets_tab(benchmark::State& state, const char* filter, bool follow) {
    App app = App::for_tests();
    if (!lumacord::bench::fill_store(app)) {
        state.SkipWithError("tests/fixtures/dissect-lab-mixed.pcap is missing");
        return;
    }
    app.current_tab = Tab::Packets;
    app.display_filter = filter;
    app.packet_follow = follow;
    app.packet_scroll = 2000;
    // The newest HTTP response: a large frame, with detail lines, payload text and a long hex dump.
    {
        const auto store = app.packets.packets();
        for (const auto& r : store)
            if (r->protocol == "HTTP" && r->length > 10'000) app.selected_packet = r->number;
    }
    const tui::Rect area{0, 0, 200, 50};
    tui::Buffer buf(area);
    for (auto _ : state) {
        buf.reset();
        tui::Frame frame(buf);
        ui::packets::render_packets_tab(frame, app, area);
        benchmark::DoNotOptimize(buf.content().data());
    }
    state.counters["records"] = static_cast<double>(app.packets.packets().size());
}

}  // namespace

BENCHMARK_CAPTURE(draw_packets_tab, filter_tcp_follow, "tcp", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_packets_tab, filter_tcp_port_scrolled, "tcp and port 80", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_packets_tab, filter_word_no_match, "contains login", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_packets_tab, filter_dns_or_icmp, "dns or icmp or arp", true)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
