// The alert engine's share of one tick on a busy link: 100,000 queued events (SYNs of ordinary
// connections and scans, DNS queries and their answers) handed from the capture queue to the
// detectors, the way the tick drains them.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectors/network_intel.hpp"

using namespace lumacord::collectors::network_intel;

namespace {

constexpr int events_per_tick = 100'000;
constexpr std::int64_t wall_now = 1'700'000'000'000'000'000;

// A mix by the thousand: 700 SYNs from 50 clients to a few services, 100 SYNs of one scanner,
// 100 DNS queries under 20 domains and their 100 answers.
void fill(PacketEventQueue& queue, int round) {
    std::uint64_t number = static_cast<std::uint64_t>(round) * events_per_tick;
    for (int i = 0; i < events_per_tick; ++i) {
        const int k = i % 1000;
        const std::int64_t at = wall_now - (events_per_tick - i) * 10'000;
        PacketEvents e;
        if (k < 700) {
            e.syn = SynEvent{fmt::format("10.0.{}.{}", k % 5, k % 50), "10.0.9.1", static_cast<std::uint16_t>(443 + k % 3)};
        } else if (k < 800) {
            e.syn = SynEvent{"10.0.8.8", "10.0.9.1", static_cast<std::uint16_t>(1000 + (i / 1000) % 30000)};
        } else if (k < 900) {
            e.dns_query = DnsQueryEvent{"10.0.9.1", "10.0.0.53", fmt::format("host{}.example{}.lab", k, k % 20),
                                        static_cast<std::uint16_t>(i), at};
        } else {
            e.dns_response = DnsResponseEvent{"10.0.9.1", "10.0.0.53", static_cast<std::uint16_t>(i - 100), 0, at};
        }
        queue.push(++number, e, at);
    }
}

void BM_DrainIntoTheEngine(benchmark::State& state) {
    NetworkIntel intel;
    PacketEventQueue queue;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill(queue, round++);
        state.ResumeTiming();
        auto drained = queue.drain();
        intel.observe_queued(drained.events, wall_now);
        benchmark::DoNotOptimize(intel.alerts_raised());
    }
    state.SetItemsProcessed(state.iterations() * events_per_tick);
}
BENCHMARK(BM_DrainIntoTheEngine)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The detectors at their caps under a flood of new spoofed sources: every SYN is a new source and a
// new flow, so each one lets the stalest entry of both tables go; every tenth a new domain's query.
void BM_FloodOfNewSourcesAtTheCaps(benchmark::State& state) {
    NetworkIntel intel;
    std::uint32_t n = 0;
    for (int i = 0; i < 5000; ++i, ++n)  // fill every table first
        intel.observe_syn(SynEvent{fmt::format("10.{}.{}.{}", n >> 16 & 255, n >> 8 & 255, n & 255), "10.0.9.1", 80});
    for (auto _ : state) {
        ++n;
        intel.observe_syn(SynEvent{fmt::format("10.{}.{}.{}", n >> 16 & 255, n >> 8 & 255, n & 255), "10.0.9.1",
                                   static_cast<std::uint16_t>(n)});
        if (n % 10 == 0)
            intel.observe_dns_query(DnsQueryEvent{"10.0.9.1", "10.0.0.53", fmt::format("x.d{}.lab", n), 1, 0});
    }
    state.SetItemsProcessed(state.iterations());
    if (intel.port_scans().size() != 1000 || intel.beacons().size() != 500) state.SkipWithError("tables not at cap");
}
BENCHMARK(BM_FloodOfNewSourcesAtTheCaps)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
