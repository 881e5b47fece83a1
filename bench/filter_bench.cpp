// Matching display filters against a full packet store (5,000 records), as the Packets tab does on
// every frame it draws. The records are the lab capture's frames (ARP, ICMP, DNS, HTTP, TLS, NTP,
// SSDP) run through the capture path again and again, so they carry stream ids, payload texts and
// the texts the dissectors really write.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collectors/packets/capture.hpp"
#include "collectors/packets/filter.hpp"
#include "collectors/packets/frame.hpp"

using namespace lumacord::collectors::packets;

namespace {

// The frames of a classic little-endian pcap file (the format our own writer produces).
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
        const auto first = f.begin() + static_cast<std::ptrdiff_t>(at);
        frames.emplace_back(first, first + static_cast<std::ptrdiff_t>(len));
        at += len;
    }
    return frames;
}

const PacketStore& full_store() {
    static const PacketStore store = [] {
        const auto frames = read_frames(std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "fixtures" /
                                        "dissect-lab-mixed.pcap");
        CaptureShared shared{.packets = std::make_shared<SharedPacketStore>(),
                             .capturing = std::make_shared<std::atomic<bool>>(true),
                             .error = std::make_shared<CaptureErrorSlot>(),
                             .streams = std::make_shared<StreamTable>(),
                             .counter = std::make_shared<PacketCounter>()};
        const DnsResolver dns([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        PacketStore records;
        while (!frames.empty() && records.size() < PacketCollector::store_limit)
            for (const auto& f : frames)
                if (auto r = capture_frame(f, shared, dns); r && records.size() < PacketCollector::store_limit)
                    records.push_back(std::move(r));
        return records;
    }();
    return store;
}

void match_all(benchmark::State& state, const char* text) {
    const auto& store = full_store();
    if (store.size() < PacketCollector::store_limit) {
        state.SkipWithError("tests/fixtures/dissect-lab-mixed.pcap is missing");
        return;
    }
    const auto filter = parse_display_filter(text);
    if (!filter) {
        state.SkipWithError("filter does not parse");
        return;
    }
    std::size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const auto& r : store) matched += filter->matches(*r) ? 1 : 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["records"] = static_cast<double>(store.size());
    state.counters["matched"] = static_cast<double>(matched);
}

}  // namespace

BENCHMARK_CAPTURE(match_all, tcp_and_port_443, "tcp and port 443")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(match_all, not_dns, "!dns")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(match_all, ip_src, "ip.src == 10.77.0.2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(match_all, connection_jump, "port 443 and 10.77.0.1 and tcp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(match_all, contains_word, "contains login")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(match_all, bare_word, "lab or http")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
