// The flight recorder's cost: one tick's record while 1,000 or 20,000 packets are held (100 new
// packets fed, 500 connections unchanged or changed, 10 interfaces), the heap taken by
// recording 5,000 full-size stored packets, and exporting a recorder at its caps to tmpfs.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectors/incident.hpp"

using namespace lumacord::collectors;
using incident::FlightRecorder;
using incident::RecorderState;

namespace {

constexpr std::size_t store_size = 5000;
constexpr std::size_t new_per_tick = 100;

// The packets a capture would have stored, numbered from 1, each with a frame of `frame_bytes`.
struct PacketPool {
    std::vector<std::shared_ptr<const packets::PacketRecord>> records;
    PacketPool(std::size_t count, std::size_t frame_bytes) {
        records.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto r = std::make_shared<packets::PacketRecord>();
            r->number = i + 1;
            r->protocol = i % 3 ? "TCP" : "UDP";
            r->src = "10.0.0.2";
            r->dst = "93.184.216.34";
            r->info = fmt::format("10.0.0.2 → 93.184.216.34 TCP 51000 → 443 [ACK] Seq={}", i);
            r->timestamp_ns = 1'797'450'031'000'000'000 + static_cast<std::int64_t>(i) * 1000;
            r->raw.assign(frame_bytes, static_cast<std::uint8_t>(i));
            r->length = static_cast<std::uint32_t>(frame_bytes);
            records.push_back(std::move(r));
        }
    }
    // What the capture feeds the recorder between `oldest` (exclusive) and `newest` packets.
    packets::FedPackets fed_between(std::size_t oldest, std::size_t newest) const {
        return {{records.begin() + static_cast<std::ptrdiff_t>(oldest),
                 records.begin() + static_cast<std::ptrdiff_t>(newest)},
                {}};
    }
};

std::vector<connections::Connection> connection_list(std::size_t count, double rate) {
    std::vector<connections::Connection> list;
    for (std::size_t i = 0; i < count; ++i) {
        connections::Connection c;
        c.protocol = "TCP";
        c.local_addr = fmt::format("10.0.0.2:{}", 40000 + i);
        c.remote_addr = fmt::format("93.184.{}.{}:443", i / 250, i % 250);
        c.state = "ESTABLISHED";
        c.pid = static_cast<std::uint32_t>(1000 + i % 40);
        c.process_name = fmt::format("proc{}", i % 40);
        c.rx_rate = rate + static_cast<double>(i);
        c.tx_rate = rate / 2;
        list.push_back(std::move(c));
    }
    return list;
}

struct TickInputs {
    std::vector<connections::Connection> connections = connection_list(500, 1000);
    health::HealthStatus health;
    std::vector<traffic::InterfaceStats> interfaces;
    std::vector<process_bandwidth::ProcessBandwidth> processes;
    network_intel::DnsStats dns;
    network_intel::AlertLog alerts;

    TickInputs() {
        health.gateway_rtt_ms = 1.5;
        for (int i = 0; i < 10; ++i) {
            traffic::InterfaceStats s;
            s.name = fmt::format("eth{}", i);
            s.rx_rate = 1e6;
            s.rx_history.assign(600, 1000);  // the traffic collector's full history, not copied
            interfaces.push_back(std::move(s));
        }
        for (int i = 0; i < 40; ++i) {
            process_bandwidth::ProcessBandwidth p;
            p.process_name = fmt::format("proc{}", i);
            p.pid = static_cast<std::uint32_t>(1000 + i);
            processes.push_back(std::move(p));
        }
        for (int i = 0; i < 20; ++i) dns.top_domains.emplace_back(fmt::format("example{}.com", i), 20 - i);
    }
    void record(FlightRecorder& r, packets::FedPackets&& fed) const {
        r.record(fed, connections, health, interfaces, processes, dns, alerts.alert_history(), alerts.alerts_raised());
    }
};

struct FakeClock {
    incident::Instant monotonic{};
    incident::RecorderClock clock() {
        return {[] { return incident::UtcTime(std::chrono::seconds(1797450031)); }, [this] { return monotonic; }};
    }
};

// Arg 0: packets held; arg 1: whether the connection list changes every tick.
void BM_RecordTick(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    const bool changing = state.range(1) != 0;
    const std::size_t ticks_to_fill = held / new_per_tick;
    const std::size_t measured_ticks = 2000;
    const PacketPool pool(store_size + (ticks_to_fill + measured_ticks + 1) * new_per_tick, 60);
    FakeClock clock;
    FlightRecorder recorder(clock.clock());
    recorder.state = RecorderState::Armed;
    recorder.last_packet_number = store_size;
    // One tick a millisecond, and a window that holds exactly `held` packets: ageing, not only the
    // cap, keeps the count where it is.
    recorder.window = std::chrono::milliseconds(ticks_to_fill - 1);
    TickInputs in;
    std::size_t captured = store_size;
    auto step = [&] {
        captured += new_per_tick;
        clock.monotonic += std::chrono::milliseconds(1);
        return pool.fed_between(captured - new_per_tick, captured);
    };
    for (std::size_t i = 0; i < ticks_to_fill; ++i) in.record(recorder, step());
    if (recorder.packets.size() != held) state.SkipWithError("not filled");
    for (auto _ : state) {
        if (captured + new_per_tick > pool.records.size()) {
            state.SkipWithError("pool used up");
            break;
        }
        auto fed = step();
        if (changing) in.connections[0].rx_rate = static_cast<double>(captured);
        const auto start = std::chrono::steady_clock::now();
        in.record(recorder, std::move(fed));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["held"] = static_cast<double>(recorder.packets.size());
}
BENCHMARK(BM_RecordTick)
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Args({1000, 1})
    ->Args({20000, 1})
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The heap a record of 5,000 stored 1,514-byte packets takes: the recorder shares the store's
// records, so it grows by pointers, not frames.
void BM_HeapForFiveThousandStoredPackets(benchmark::State& state) {
    const PacketPool pool(store_size, 1514);
    const auto fed = pool.fed_between(0, store_size);
    TickInputs in;
    in.connections.clear();
    for (auto _ : state) {
        FakeClock clock;
        FlightRecorder recorder(clock.clock());
        recorder.state = RecorderState::Armed;
        const auto before = ::mallinfo2().uordblks;
        in.record(recorder, packets::FedPackets(fed));
        const auto after = ::mallinfo2().uordblks;
        state.counters["heap_growth_bytes"] = static_cast<double>(after - before);
        if (after - before >= (1u << 20)) state.SkipWithError("1 MB or more");
        benchmark::DoNotOptimize(recorder.packets.size());
    }
}
BENCHMARK(BM_HeapForFiveThousandStoredPackets)->Iterations(1);

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A recorder at its caps: 20,000 packets of 1,514 bytes, 600 snapshots of each kind with 100
// connections that change every tick, 200 alert events. Exported to tmpfs (/dev/shm).
void BM_ExportAtTheCaps(benchmark::State& state) {
    const std::size_t ticks = 600;
    const std::size_t per_tick = 34;  // 20,400 captured over the ticks
    const PacketPool pool(ticks * per_tick, 1514);
    state.counters["rss_packets_mb"] = static_cast<double>(resident_kb()) / 1024.0;
    FakeClock clock;
    FlightRecorder recorder(clock.clock());
    recorder.state = RecorderState::Armed;
    recorder.armed_at = incident::UtcTime(std::chrono::seconds(1797450031));
    TickInputs in;
    for (std::size_t t = 1; t <= ticks; ++t) {
        clock.monotonic += std::chrono::milliseconds(100);
        in.connections = connection_list(100, static_cast<double>(t));
        in.alerts.push({network_intel::AlertSeverity::Warning, network_intel::AlertCategory::Bandwidth,
                        fmt::format("alert {}", t), "detail"},
                       {});
        in.record(recorder, pool.fed_between((t - 1) * per_tick, t * per_tick));
    }
    if (!recorder.freeze("manual freeze")) state.SkipWithError("freeze failed");
    if (recorder.packets.size() != 20000 || recorder.connection_snapshots.size() != 600 ||
        recorder.alert_events.size() != 200)
        state.SkipWithError("not at the caps");
    state.counters["rss_at_caps_mb"] = static_cast<double>(resident_kb()) / 1024.0;

    const std::filesystem::path dir = fmt::format("/dev/shm/lumacord-recorder-bench-{}", ::getpid());
    for (auto _ : state) {
        std::filesystem::remove_all(dir);
        const auto written = recorder.export_bundle(dir.string());
        if (!written) state.SkipWithError(written.error().c_str());
    }
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) bytes += entry.file_size();
    state.counters["bundle_mb"] = static_cast<double>(bytes) / 1e6;
    std::filesystem::remove_all(dir);
}
// One run only, so the resident sizes are those of a fresh process, not of memory a run before left.
BENCHMARK(BM_ExportAtTheCaps)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
