// The remote stream's cost on the run loop and on the sender: one tick's copy of 20 interfaces
// with full 600-sample histories plus push_snapshot over 2,000 connections (the host's real /proc
// files, df answered at once), and one send's envelope with its compact dump.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "remote.hpp"

using namespace lumacord;
using namespace lumacord::collectors;

namespace {

// Canned df text in 1K blocks: two /dev/sda partitions among udev and tmpfs rows, so the df pass
// gets mixed mounts to read without a process being started.
constexpr const char* DF_OUTPUT =
    "Filesystem     1K-blocks     Used Available Use% Mounted on\n"
    "udev             8124424        0   8124424   0% /dev\n"
    "tmpfs            1631824     1808   1630016   1% /run\n"
    "/dev/sda1      102400000 51200000  40960000  56% /\n"
    "tmpfs            8159104        0   8159104   0% /dev/shm\n"
    "/dev/sda2      479596204 12345678 442841266   3% /home\n";

// Values derive from the index, so runs repeat exactly: interface 3 gets rx_rate 37036.8 and
// rx_bytes 370370367, while interface 0 keeps zero rates and counters but still carries full
// histories.
std::vector<traffic::InterfaceStats> interface_list() {
    std::vector<traffic::InterfaceStats> list(20);
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto& s = list[i];
        s.name = fmt::format("eth{}", i);
        for (std::size_t k = 0; k < traffic::kHistoryLength; ++k) {
            s.rx_history.push_back(1000 + k);
            s.tx_history.push_back(2000 + k);
        }
        s.rx_rate = 12345.6 * static_cast<double>(i);
        s.tx_rate = 654.3 * static_cast<double>(i);
        s.rx_bytes = 123456789 * i;
        s.tx_bytes = 98765432 * i;
        s.rx_packets = 1000 * i;
        s.tx_packets = 900 * i;
    }
    return list;
}

void fill_connections(connections::ConnectionCollector& collector) {
    const char* states[] = {"ESTABLISHED", "TIME-WAIT", "CLOSE-WAIT", "LISTEN", "UNCONN"};
    // The list is shared state behind this mutex, so the lock is held for the whole fill, not
    // taken once per row.
    std::lock_guard lock(collector.shared().mutex);
    for (std::size_t i = 0; i < 2000; ++i) {
        connections::Connection c;
        c.protocol = i % 4 ? "TCP" : "UDP";
        c.local_addr = fmt::format("10.0.0.2:{}", 40000 + i);
        // Dividing and taking the remainder by 250 keeps both octets in range and each address
        // distinct: i = 1999 gives 93.184.7.249.
        c.remote_addr = fmt::format("93.184.{}.{}:443", i / 250, i % 250);
        // The state cycles by 5 and the protocol by 4, independently, so combinations mix: row 0
        // is a UDP row marked ESTABLISHED.
        c.state = states[i % 5];
        // Same modulus as the process name below, so a pid and its name stay paired: pid 1007 goes
        // with proc7, and each of the 50 processes owns 40 connections.
        c.pid = static_cast<std::uint32_t>(1000 + i % 50);
        c.process_name = fmt::format("proc{}", i % 50);
        collector.shared().connections.push_back(std::move(c));
    }
}

remote::RemoteSettings bench_settings() {
    remote::RemoteSettings settings;
    settings.run_df = [] { return std::optional<std::string>(DF_OUTPUT); };
    return settings;
}

void BM_Tick(benchmark::State& state) {
    const auto interfaces = interface_list();
    health::HealthProber health;
    connections::ConnectionCollector connections;
    fill_connections(connections);
    remote::RemoteSink sink("http://127.0.0.1:9", "k", bench_settings());
    for (auto _ : state) {
        const std::vector<traffic::InterfaceStats> copy = interfaces;  // TrafficCollector::interfaces
        sink.push_snapshot(copy, health, connections);
        benchmark::DoNotOptimize(sink.latest());
    }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

void BM_Send(benchmark::State& state) {
    health::HealthProber health;
    connections::ConnectionCollector connections;
    fill_connections(connections);
    remote::RemoteSink sink("http://127.0.0.1:9", "k", bench_settings());
    // Twice, so the df pass's disks are in.
    sink.push_snapshot(interface_list(), health, connections);
    // The pause gives the df pass set off by the first push time to finish, so the second push can
    // pick up its result.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sink.push_snapshot(interface_list(), health, connections);
    const auto host = remote::build_host_info(sink.host_id());
    // Host info and snapshot are taken once, outside the timed loop, which leaves the envelope and
    // its dump as the measured work. The loop dereferences this snapshot, so a push must come
    // first.
    const auto snapshot = sink.latest();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = remote::dump_compact(remote::ingest_envelope(host, *snapshot));
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Send)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
