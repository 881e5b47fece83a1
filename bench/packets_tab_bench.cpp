// Drawing the Packets tab at 200x50 with a full packet store (5,000 records) and a display filter,
// as the run loop does on every frame: filter the store, build the visible rows with their host and
// service names, and draw the selected packet's detail and hex dump. The records are the lab
// capture's frames run through the capture path again and again.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app.hpp"
#include "collectors/packets/capture.hpp"
#include "tui/tui.hpp"
#include "ui/screens.hpp"

using namespace lumacord;
namespace pk = lumacord::collectors::packets;

namespace {

// The frames of a classic little-endian pcap file.
std::vector<std::vector<std::uint8_t>> read_frames(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), {});
    auto le32 = [&f](std::size_t at) {
        return std::uint32_t{f[at]} | (std::uint32_t{f[at + 1]} << 8) | (std::uint32_t{f[at + 2]} << 16) |
               (std::uint32_t{f[at + 3]} << 24);
    };
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t at = 24;
    while (f.size() >= 24 && at + 16 <= f.size()) {
        const std::size_t len = le32(at + 8);
        at += 16;
        if (at + len > f.size()) break;
        frames.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return frames;
}

// Fills the App's store to its limit; false when the fixture is missing.
bool fill_store(App& app) {
    const auto frames =
        read_frames(std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "fixtures" / "dissect-lab-mixed.pcap");
    if (frames.empty()) return false;
    const auto& shared = app.packets.shared();
    std::vector<std::shared_ptr<const pk::PacketRecord>> batch;
    std::size_t stored = 0;
    while (stored < pk::PacketCollector::store_limit) {
        for (const auto& f : frames) {
            if (auto r = pk::capture_frame(f, shared, app.packets.dns())) batch.push_back(std::move(r));
            if (batch.size() == pk::PacketCollector::batch_size) {
                stored += batch.size();
                pk::flush_batch(*shared.packets, batch);
            }
        }
    }
    pk::flush_batch(*shared.packets, batch);
    return true;
}

void draw_packets_tab(benchmark::State& state, const char* filter, bool follow) {
    App app = App::for_tests();
    if (!fill_store(app)) {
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
