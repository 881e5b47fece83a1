// What the stream table costs once it holds many conversations: the heap one ended conversation
// keeps (its id, endpoints, counters and handshake, with no payload), and the connection refresh
// against tables of growing size, which must cost what the listed sockets cost and nothing more.
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectors/connections.hpp"
#include "collectors/packets.hpp"

using namespace lumacord::collectors;
using packets::StreamTracker;
using packets::TcpSegment;

namespace {

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, ACK = 0x10;

enum Peers { one_peer, own_ipv4_peers, own_ipv6_peers };

// The client of conversation i: one for all (one host's lookups and connections to one server),
// or one each, which is the most the address texts can cost.
std::string client_address(std::size_t i, Peers peers) {
    switch (peers) {
        case one_peer: return "10.78.0.2";
        case own_ipv4_peers: return fmt::format("10.{}.{}.{}", 78 + (i >> 16), (i >> 8) & 0xff, i & 0xff);
        case own_ipv6_peers: return fmt::format("fd78:0:0:0:0:0:{:x}:{:x}", i >> 16, (i & 0xffff) + 1);
    }
    return {};
}

// Heap in use, whether the allocator took it from its arenas or mapped it on its own.
std::size_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A short TCP conversation that ended (handshake, no payload, FIN both ways), as a busy host's
// connections end.
void ended_tcp(StreamTracker& t, std::size_t i, Peers peers, std::uint64_t& number) {
    const std::string client = client_address(i, peers);
    const std::string server = peers == own_ipv6_peers ? "fd77:0:0:0:0:0:0:1" : "10.77.0.1";
    const auto port = static_cast<std::uint16_t>(1024 + i % 60000);
    const auto server_port = static_cast<std::uint16_t>(443 + i / 60000);
    const std::uint32_t c = 1000, s = 90000;
    auto send = [&](bool from_client, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
        const std::int64_t at = static_cast<std::int64_t>(++number) * 1000;
        if (from_client)
            t.track(client, port, server, server_port, false, {}, number, "12:00:00.000", flags, at, TcpSegment{seq, 0, flags, ack});
        else
            t.track(server, server_port, client, port, false, {}, number, "12:00:00.000", flags, at, TcpSegment{seq, 0, flags, ack});
    };
    send(true, SYN, c, 0);
    send(false, SYN | ACK, s, c + 1);
    send(true, ACK, c + 1, s + 1);
    send(true, FIN | ACK, c + 1, s + 1);
    send(false, FIN | ACK, s + 1, c + 2);
    send(true, ACK, c + 2, s + 2);
}

// Heap bytes held per ended conversation in a full table (max_streams of them).
void BM_EndedConversationHeap(benchmark::State& state) {
    const auto peers = static_cast<Peers>(state.range(0));
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        auto* t = new StreamTracker;
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < StreamTracker::max_streams; ++i) ended_tcp(*t, i, peers, number);
        const std::size_t after = heap_in_use();
        state.counters["bytes_per_stream"] =
            static_cast<double>(after - before) / static_cast<double>(StreamTracker::max_streams);
        delete t;
    }
}
BENCHMARK(BM_EndedConversationHeap)
    ->Arg(one_peer)
    ->Arg(own_ipv4_peers)
    ->Arg(own_ipv6_peers)
    ->ArgName("peers")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One connection refresh after ss: 60 listed sockets (40 with a peer) against a table of
// range(0) other conversations.
void BM_RefreshAgainstTable(benchmark::State& state) {
    auto table = std::make_shared<packets::StreamTable>();
    std::uint64_t number = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i) ended_tcp(table->tracker, static_cast<std::size_t>(i), own_ipv4_peers, number);
    std::vector<connections::Connection> listed;
    for (int i = 0; i < 60; ++i) {
        connections::Connection c;
        c.protocol = "TCP";
        c.local_addr = fmt::format("{}:{}", client_address(static_cast<std::size_t>(i), own_ipv4_peers), 1024 + i);
        c.remote_addr = i < 40 ? "10.77.0.1:443" : "*:*";
        c.state = "ESTABLISHED";
        listed.push_back(std::move(c));
    }
    connections::ConnectionsShared shared(table, std::chrono::steady_clock::now());
    auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        now += std::chrono::seconds(2);
        finish_refresh(shared, listed, now);
    }
}
BENCHMARK(BM_RefreshAgainstTable)->Arg(0)->Arg(10'000)->Arg(65'536)->Unit(benchmark::kMicrosecond);

// The capture thread's share: one packet tracked, cycling over range(0) UDP conversations with
// 100 bytes of payload each (the budget lets go of the oldest payload once full).
void BM_TrackPacket(benchmark::State& state) {
    StreamTracker t;
    const auto conversations = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> clients;
    for (std::size_t i = 0; i < conversations; ++i) clients.push_back(client_address(i / 1000, own_ipv4_peers));
    const std::vector<std::uint8_t> payload(100, 0x41);
    std::uint64_t number = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto port = static_cast<std::uint16_t>(1024 + i % 1000);
        ++number;
        benchmark::DoNotOptimize(t.track(clients[i], port, "10.77.0.1", 9000, true, payload, number, "12:00:00.000",
                                         std::nullopt, static_cast<std::int64_t>(number)));
        if (++i == conversations) i = 0;
    }
}
BENCHMARK(BM_TrackPacket)->Arg(1000)->Arg(65'536);

// The capture thread's share for a TCP transfer reordered on the way: segments of 1,448 bytes in
// groups of eight sent as 1, 3, 5, 7, 0, 2, 4, 6, so four holes open and close in each group.
void BM_TrackReorderedSegment(benchmark::State& state) {
    StreamTracker t;
    constexpr std::uint32_t mss = 1448;
    constexpr std::uint32_t order[8] = {1, 3, 5, 7, 0, 2, 4, 6};
    std::uint64_t number = 0;
    std::uint32_t group = 0, i = 0;
    for (auto _ : state) {
        const std::uint32_t seq = 1000 + (group * 8 + order[i]) * mss;
        ++number;
        benchmark::DoNotOptimize(t.track("10.77.0.1", 40000, "10.77.0.2", 443, false, {}, number, "12:00:00.000", ACK,
                                         static_cast<std::int64_t>(number), TcpSegment{seq, mss, ACK}));
        if (++i == 8) {
            i = 0;
            ++group;
        }
    }
}
BENCHMARK(BM_TrackReorderedSegment);

// Heap held by the holes of conversations each with as many as a direction keeps, past the room
// of the whole table: what a sender that opens holes everywhere can make the table hold.
void BM_HolesAtTheirCapHeap(benchmark::State& state) {
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        auto* t = new StreamTracker;
        std::uint64_t number = 0;
        const std::size_t conversations = 2 * packets::SequenceHoles::max_holes / packets::SequenceHoles::max_per_direction;
        for (std::size_t c = 0; c < conversations; ++c) {
            const auto port = static_cast<std::uint16_t>(1024 + c);
            for (std::uint32_t k = 0; k <= packets::SequenceHoles::max_per_direction; ++k) {
                ++number;
                t->track("10.77.0.1", port, "10.77.0.2", 443, false, {}, number, "12:00:00.000", ACK,
                         static_cast<std::int64_t>(number), TcpSegment{1000 + 200 * k, 100, ACK});
            }
        }
        const std::size_t with_holes = heap_in_use();
        // The same conversations once more, every hole filled: what the table holds without them.
        auto* filled = new StreamTracker;
        for (std::size_t c = 0; c < conversations; ++c)
            filled->track("10.77.0.1", static_cast<std::uint16_t>(1024 + c), "10.77.0.2", 443, false, {}, ++number,
                          "12:00:00.000", ACK, 0, TcpSegment{1000, 100, ACK});
        const std::size_t without = heap_in_use() - with_holes;
        state.counters["hole_heap_bytes"] = static_cast<double>(with_holes - before) - static_cast<double>(without);
        delete filled;
        delete t;
    }
}
BENCHMARK(BM_HolesAtTheirCapHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
