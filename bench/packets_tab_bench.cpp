// Drawing the Packets tab at 200x50 with a full packet store (5,000 records) and a display filter,
// as the run loop does on every frame: filter the store, build the visible rows with their host and
// service names, and draw the selected packet's detail and hex dump; and a long paste into the
// filter line. The records are the lab capture's frames run through the capture path again and again.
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

// A paste of 100,000 characters into the display filter line with the store full, as the run loop
// takes keys that came in together: each handled, then one frame drawn.
void paste_into_filter_line(benchmark::State& state) {
    App app = App::for_tests();
    if (!lumacord::bench::fill_store(app)) {
        state.SkipWithError("tests/fixtures/dissect-lab-mixed.pcap is missing");
        return;
    }
    app.current_tab = Tab::Packets;
    const std::u32string text = U"tcp and port 443 or contains x" + std::u32string(99'970, U'y');
    const tui::Rect area{0, 0, 200, 50};
    tui::Buffer buf(area);
    for (auto _ : state) {
        app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U'/')});
        for (const char32_t c : text) app.handle_key(tui::KeyEvent{tui::KeyCode::Char(c)});
        buf.reset();
        tui::Frame frame(buf);
        ui::packets::render_packets_tab(frame, app, area);
        benchmark::DoNotOptimize(buf.content().data());
        app.handle_key(tui::KeyEvent{tui::KeyCode::Esc});  // the typed text dropped for the next round
    }
}

}  // namespace

BENCHMARK_CAPTURE(draw_packets_tab, filter_tcp_follow, "tcp", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_packets_tab, filter_tcp_port_scrolled, "tcp and port 80", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_packets_tab, filter_word_no_match, "contains login", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw_packets_tab, filter_dns_or_icmp, "dns or icmp or arp", true)->Unit(benchmark::kMicrosecond);

BENCHMARK(paste_into_filter_line)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
