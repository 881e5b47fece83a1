// The Topology tab at 200x50 as the run loop draws it on every frame: copy the connection list,
// build the peers (grouped, named from the reverse-DNS cache, sorted) and draw the graph and a
// 30-hop HOP DETAIL table; and App::topology_endpoints, which every arrow press, T and Enter on
// the tab build again. 2,000 connections to 1,000 hosts, half private, half public, a quarter of
// them IPv6.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app.hpp"
#include "tui/tui.hpp"
#include "ui/topology.hpp"

using namespace lumacord;
using collectors::connections::Connection;

namespace {

constexpr int HOSTS = 1000;

std::string host_text(int i) {
    const bool lan = i % 2 == 0;
    const bool v6 = i % 4 >= 2;
    if (v6) return lan ? fmt::format("[fd00::{:x}]", i) : fmt::format("[2001:db8::{:x}]", i);
    return lan ? fmt::format("10.1.{}.{}", i / 256, i % 256) : fmt::format("23.{}.{}.{}", i / 65536, i / 256 % 256, i % 256);
}

void publish(App& app) {
    std::vector<Connection> list;
    for (int copy = 0; copy < 2; ++copy) {
        for (int i = 0; i < HOSTS; ++i) {
            Connection c;
            c.protocol = "TCP";
            c.local_addr = "10.0.0.2:40000";
            c.remote_addr = fmt::format("{}:{}", host_text(i), 443 + copy);
            c.state = (i + copy) % 3 == 0 ? "TIME-WAIT" : "ESTABLISHED";
            c.process_name = fmt::format("proc{}", i % 37);
            list.push_back(std::move(c));
        }
    }
    auto& shared = app.connections.shared();
    std::lock_guard lock(shared.mutex);
    shared.connections = std::move(list);
}

collectors::traceroute::TracerouteState thirty_hops() {
    collectors::traceroute::TracerouteState state;
    state.target = "1.1.1.1";
    state.status = collectors::traceroute::TracerouteStatus::done();
    for (std::uint8_t h = 1; h <= 30; ++h)
        state.hops.push_back({h, std::nullopt, fmt::format("100.64.{}.1", h), {h * 1.5, std::nullopt, h * 1.7}});
    return state;
}

void draw_topology_tab(benchmark::State& state) {
    App app = App::for_tests();
    app.current_tab = Tab::Topology;
    app.topology_selected = 700;
    app.network.gateway = "10.0.0.1";
    publish(app);
    collectors::health::HealthStatus health;
    health.gateway_rtt_ms = 3.2;
    health.gateway_loss_pct = 0;
    const auto hops = thirty_hops();

    const tui::Rect area{0, 0, 200, 50};
    tui::Buffer buf(area);
    for (auto _ : state) {
        buf.reset();
        tui::Frame frame(buf);
        // What copy_topology_data takes, with fixture health and traceroute states.
        ui::topology::TopologyData data{app.connections.connections(), health, hops};
        ui::topology::render_topology(frame, app, area, data);
        benchmark::DoNotOptimize(buf.content().data());
    }
}

void topology_endpoints(benchmark::State& state) {
    App app = App::for_tests();
    publish(app);
    std::size_t count = 0;
    for (auto _ : state) {
        auto endpoints = app.topology_endpoints();
        count = endpoints.size();
        benchmark::DoNotOptimize(endpoints.data());
    }
    state.counters["endpoints"] = static_cast<double>(count);
}

}  // namespace

BENCHMARK(draw_topology_tab)->Unit(benchmark::kMicrosecond);
BENCHMARK(topology_endpoints)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
