// The capture benchmarks (disabled in normal runs; bench/capture_rate.sh runs them in the lab). The
// rate: the peer sends numbered UDP datagrams to the host at a fixed rate while the packet
// collector captures lab0 and a reader polls the store the way the Packets tab does every frame.
// Every datagram number that reached the store is counted; what the sender sent but the store never
// held is loss. LUMACORD_RATE_PPS and LUMACORD_RATE_SECONDS change the 50,000 per second for 10 s.
// The latency: how soon a lone datagram is stored, and a stop returns, on a quiet line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/command.hpp"
#include "collectors/packets.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lumacord::collectors::packets;
namespace command = lumacord::collectors::command;
using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

constexpr std::uint16_t flood_port = 9998;
constexpr std::size_t sequence_offset = 14 + 20 + 8;  // Ethernet, IPv4 without options, UDP

const char* const sender = R"(
import socket, struct, sys, time
dst, port, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
total, pad, sent, failed = int(rate * seconds), bytes(56), 0, 0
start = time.monotonic()
while sent < total:
    due = min(total, int((time.monotonic() - start) * rate) + 1)
    while sent < due:
        try:
            s.sendto(struct.pack('!Q', sent) + pad, (dst, port))
        except OSError:
            failed += 1
        sent += 1
    time.sleep(0.0002)
print(sent, failed, time.monotonic() - start)
)";

}  // namespace

TEST(CaptureRate, DISABLED_NumberedDatagramsAllReachTheStore) {
    const lumacord::testing::Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    const std::string& iface = lab.iface;
    const std::string& host_ip = lab.host_ip;
    const long rate = std::stol(env_or("LUMACORD_RATE_PPS", "50000"));
    const double seconds = std::stod(env_or("LUMACORD_RATE_SECONDS", "10"));
    const auto total = static_cast<std::size_t>(static_cast<double>(rate) * seconds);

    // A bound port: the datagrams get no port-unreachable answers.
    const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = lumacord::testing::ipv4_socket_address(host_ip, flood_port);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    PacketCollector collector(DnsResolver([](const std::string&) { return std::optional<std::string>(); }));
    collector.start_capture(iface, "udp dst port " + std::to_string(flood_port));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(collector.capturing());
    ASSERT_FALSE(collector.capture_error()) << *collector.capture_error();

    // The reader: every 10 ms, like a screen drawing at a high refresh rate.
    std::vector<bool> seen(total, false);
    std::size_t stored = 0;
    std::uint64_t last_number = 0;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            {
                const auto view = collector.packets();
                for (const auto& r : view) {
                    if (r->number <= last_number) continue;
                    last_number = r->number;
                    if (r->raw.size() < sequence_offset + 8) continue;
                    std::uint64_t seq = 0;
                    for (std::size_t i = 0; i < 8; ++i) seq = (seq << 8) | r->raw[sequence_offset + i];
                    if (seq < total && !seen[seq]) {
                        seen[seq] = true;
                        ++stored;
                    }
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    });

    const auto started = Clock::now();
    auto sent = command::run(lab.in_peer({"python3", "-c", sender, host_ip, std::to_string(flood_port),
                                          std::to_string(rate), std::to_string(seconds)}),
                             {.timeout = std::chrono::seconds(static_cast<long>(seconds) + 60)});
    std::this_thread::sleep_for(1s);  // the last batch and the reader's last round
    reading.store(false);
    reader.join();
    collector.stop_capture();
    ::close(sink);
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(sent->success()) << sent->stderr_text;

    std::size_t sent_count = 0, send_failures = 0;
    double send_seconds = 0;
    std::sscanf(sent->stdout_text.c_str(), "%zu %zu %lf", &sent_count, &send_failures, &send_seconds);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const std::size_t lost = sent_count - send_failures - stored;
    std::printf("capture rate: sent %zu datagrams in %.2f s (%.0f per second, %zu send failures); "
                "stored %zu; lost %zu (%.3f%%); run %.1f s\n",
                sent_count, send_seconds, static_cast<double>(sent_count) / send_seconds, send_failures, stored, lost,
                100.0 * static_cast<double>(lost) / static_cast<double>(sent_count), elapsed);
    RecordProperty("sent", static_cast<int>(sent_count));
    RecordProperty("stored", static_cast<int>(stored));
    EXPECT_EQ(sent_count, total);
    EXPECT_EQ(lost, 0u);
}

// On a quiet line (only the datagrams sent here pass the filter): how long one datagram, far fewer
// than a batch, takes to reach the store (about one read time-out for the kernel to hand it over
// and one for the batch to come due: 200 ms), and how long a stop takes (one read time-out, 100
// ms). Printed for twenty rounds.
TEST(CaptureRate, DISABLED_QuietLineLatency) {
    const lumacord::testing::Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    PacketCollector collector(DnsResolver([](const std::string&) { return std::optional<std::string>(); }));
    std::vector<double> stored_ms, stop_ms;
    for (int round = 0; round < 20; ++round) {
        collector.start_capture(lab.iface, "udp port 9999 or udp port 9");
        ASSERT_TRUE(lumacord::testing::collector_caught_up(collector, lab.iface));
        std::this_thread::sleep_for(300ms);  // past the catch-up's batch: the line is quiet
        const auto before = collector.packets().size();
        const auto sent = Clock::now();
        ASSERT_TRUE(lumacord::testing::send_datagram(lab.gateway, 9999));
        ASSERT_TRUE(lumacord::testing::wait_until([&] { return collector.packets().size() > before; }, 30s, 1ms));
        stored_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_for(300ms);
        const auto stopping = Clock::now();
        collector.stop_capture();
        stop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());
    }
    for (auto* figures : {&stored_ms, &stop_ms}) std::sort(figures->begin(), figures->end());
    std::printf("quiet line, %zu rounds: one datagram stored after %.0f ms (median), %.0f ms (worst); "
                "a stop took %.0f ms (median), %.0f ms (worst)\n",
                stored_ms.size(), stored_ms[stored_ms.size() / 2], stored_ms.back(), stop_ms[stop_ms.size() / 2],
                stop_ms.back());
}
