// Matching display filters against a full packet store (5,000 records), as the Packets tab does on
// every frame it draws. The records are the lab capture's frames (ARP, ICMP, DNS, HTTP, TLS, NTP,
// SSDP) run through the capture path again and again, so they carry stream ids, payload texts and
// the texts the dissectors really write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collectors/packets/capture.hpp"
#include "collectors/packets/filter.hpp"
#include "collectors/packets/frame.hpp"
#include "lab_capture.hpp"

using namespace lumacord::collectors::packets;

namespace {

const PacketStore& full_store() {
    static const PacketStore store = [] {
        const auto frames = lumacord::bench::read_frames(lumacord::bench::lab_capture_path());
        const CaptureShared shared = CaptureShared::fresh(true);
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
