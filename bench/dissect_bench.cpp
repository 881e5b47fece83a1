// Records built per second from a mixed capture of lab traffic (ARP, ICMP, DNS over UDP and TCP,
// HTTP, TLS, NTP, SSDP), on one core: the whole dissection with info, detail and payload texts,
// host-name lookups in the reverse-DNS cache and the copy of the frame. The frames are read into
// memory first, so file reading is not measured. LUMACORD_BENCH_PCAP names another capture
// (bench/dissect_compare.sh passes a larger one made of repeated copies). Also what weighing a
// record for the byte budgets costs.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collectors/packets/frame.hpp"
#include "collectors/packets/record_weight.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "lab_capture.hpp"

using namespace lumacord::collectors::packets;

namespace {

std::vector<std::vector<std::uint8_t>> load_frames() {
    const char* env = std::getenv("LUMACORD_BENCH_PCAP");
    return lumacord::bench::read_frames(env && *env ? std::filesystem::path(env) : lumacord::bench::lab_capture_path());
}

void BM_DissectMixedCapture(benchmark::State& state) {
    static const auto frames = load_frames();
    if (frames.empty()) {
        state.SkipWithError("no frames (set LUMACORD_BENCH_PCAP)");
        return;
    }
    PacketCounter counter;
    // Never runs `host`; misses settle as "no name" like an unresolvable address would.
    const DnsResolver dns([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    std::size_t i = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto& f = frames[i];
        auto record = dissect_frame(f, f.size(), counter, dns);
        benchmark::DoNotOptimize(record);
        bytes += f.size();
        if (++i == frames.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["frames_in_file"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_DissectMixedCapture);

// The dumps are made when a packet is shown; what one costs for an average frame of the capture.
void BM_HexAndAsciiDumpOnDemand(benchmark::State& state) {
    static const auto frames = load_frames();
    if (frames.empty()) {
        state.SkipWithError("no frames");
        return;
    }
    PacketRecord r;
    r.raw = frames[frames.size() / 2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.hex_dump());
        benchmark::DoNotOptimize(r.ascii_dump());
    }
    state.counters["frame_bytes"] = static_cast<double>(r.raw.size());
}
BENCHMARK(BM_HexAndAsciiDumpOnDemand);

// What weighing a record costs: the packet store, the recorder feed and the flight recorder weigh
// each record as it comes and as it leaves (up to seven times with the recorder armed), to be
// compared with one dissection above. The records are the capture's, built as the capture thread
// builds them (detail lines deferred).
void BM_RecordWeight(benchmark::State& state) {
    static const auto frames = load_frames();
    if (frames.empty()) {
        state.SkipWithError("no frames");
        return;
    }
    PacketCounter counter;
    const DnsResolver dns([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    std::vector<PacketRecord> records;
    for (const auto& f : frames)
        if (auto r = dissect_frame(f, f.size(), counter, dns, DetailMode::Deferred)) records.push_back(std::move(*r));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(record_weight(records[i]));
        if (++i == records.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWeight);

}  // namespace

BENCHMARK_MAIN();
