// The Processes and Interfaces tabs at 200x50 as the run loop draws them on every frame, and the
// per-process estimate the tick computes under the connection lock.
// Processes: 500 rows, 5,000 connections, the selected process with 60 connections to 12 hosts
// and a full RX history. Interfaces: 40 interfaces with full histories, the list copied per frame
// as the collector hands it out. Update: 5,000 connections of 500 processes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app.hpp"
#include "tui/tui.hpp"
#include "ui/interfaces.hpp"
#include "ui/processes.hpp"
#include "ui/screens.hpp"

using namespace lumacord;
using collectors::connections::Connection;
using collectors::process_bandwidth::ProcessBandwidth;
using collectors::traffic::InterfaceStats;

namespace {

constexpr int PROCESSES = 500;
constexpr int CONNECTIONS = 5000;
const tui::Rect AREA{0, 0, 200, 50};

// Process 0 holds 60 connections to 12 hosts; the rest are spread over the other processes.
std::vector<Connection> connections() {
    std::vector<Connection> list;
    list.reserve(CONNECTIONS);
    for (int i = 0; i < CONNECTIONS; ++i) {
        Connection c;
        c.protocol = "TCP";
        c.local_addr = fmt::format("10.0.0.2:{}", 30000 + i);
        const int process = i < 60 ? 0 : 1 + i % (PROCESSES - 1);
        const int host = i < 60 ? i % 12 : i % 997;
        c.remote_addr = fmt::format("23.{}.{}.{}:443", host / 65536, host / 256 % 256, host % 256);
        c.state = i % 7 == 0 ? "TIME-WAIT" : i % 11 == 0 ? "CLOSE-WAIT" : "ESTABLISHED";
        c.pid = static_cast<std::uint32_t>(1000 + process);
        c.process_name = fmt::format("process-{}", process);
        c.rx_rate = 100.0 * (i % 13);
        list.push_back(std::move(c));
    }
    return list;
}

std::vector<InterfaceStats> interfaces(int count) {
    std::vector<InterfaceStats> list;
    for (int i = 0; i < count; ++i) {
        InterfaceStats s;
        s.name = i % 3 == 0 ? fmt::format("wlan{}", i) : fmt::format("eth{}", i);
        for (std::size_t k = 0; k < collectors::traffic::kHistoryLength; ++k) {
            s.rx_history.push_back((k * 7919 + static_cast<std::size_t>(i)) % 100000);
            s.tx_history.push_back((k * 104729 + static_cast<std::size_t>(i)) % 50000);
        }
        s.rx_rate = 1000.0 * i;
        s.tx_rate = 500.0 * i;
        s.rx_bytes = 1'000'000ull * static_cast<std::uint64_t>(i);
        s.tx_bytes = 700'000ull * static_cast<std::uint64_t>(i);
        list.push_back(std::move(s));
    }
    return list;
}

void draw_processes_tab(benchmark::State& state) {
    App app = App::for_tests();
    app.current_tab = Tab::Processes;
    auto list = connections();
    app.process_bandwidth.update(list, interfaces(4));
    {
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        shared.connections = std::move(list);
    }
    // The selected row, in the default order (total rate, descending), is process 0: the busiest.
    const auto& rows = app.process_bandwidth.processes;
    std::size_t selected = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].process_name == "process-0") selected = i;
    app.process_selected = selected;
    auto& history = app.process_rx_history[{"process-0", 1000u}];
    for (std::uint64_t k = 0; k < PROCESS_HISTORY_LENGTH; ++k) history.push_back(k * 1000);

    tui::Buffer buf(AREA);
    for (auto _ : state) {
        buf.reset();
        tui::Frame frame(buf);
        ui::processes::render_processes_tab(frame, app, AREA);
        benchmark::DoNotOptimize(buf.content().data());
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}

void draw_interfaces_tab(benchmark::State& state) {
    App app = App::for_tests();
    app.current_tab = Tab::Interfaces;
    app.interface_filter = InterfaceFilter::All;
    app.interface_selected = 3;
    const auto list = interfaces(40);
    for (const auto& s : list) {
        InterfaceInfo info;
        info.name = s.name;
        info.is_up = true;
        info.ipv4 = "10.0.0.2";
        info.mtu = 1500;
        app.interfaces.push_back(info);
    }
    tui::Buffer buf(AREA);
    for (auto _ : state) {
        buf.reset();
        tui::Frame frame(buf);
        // What copy_interfaces_data takes: the collector's list, copied.
        ui::interfaces::render_interfaces(frame, app, AREA, ui::interfaces::InterfacesData{list});
        benchmark::DoNotOptimize(buf.content().data());
    }
}

void process_estimate_update(benchmark::State& state) {
    collectors::process_bandwidth::ProcessBandwidthTracker tracker;
    const auto list = connections();
    const auto stats = interfaces(4);
    for (auto _ : state) {
        tracker.update(list, stats);
        benchmark::DoNotOptimize(tracker.processes.data());
    }
    state.counters["rows"] = static_cast<double>(tracker.processes.size());
}

}  // namespace

BENCHMARK(draw_processes_tab)->Unit(benchmark::kMicrosecond);
BENCHMARK(draw_interfaces_tab)->Unit(benchmark::kMicrosecond);
BENCHMARK(process_estimate_update)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
