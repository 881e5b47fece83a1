// The alert engine on live lab traffic: inside the lab's host namespace (tests/lab/run-in-lab) the
// packet collector captures lab0 while the peer sweeps closed ports of the host, a script sends
// DNS queries with long random labels, and the program's web client and another process post to
// a collector; the captured records go to the engine the way the tick hands them over, and the
// expected alerts must come out.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/network_intel.hpp"
#include "collectors/network_intel/events.hpp"
#include "collectors/packets.hpp"
#include "http.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
using lumacord::testing::Lab;
using lumacord::testing::run_ok;
using lumacord::testing::send_datagram;
namespace packets = lumacord::collectors::packets;
using namespace lumacord::collectors::network_intel;

// A capture of lab0 feeding one engine as the tick does: the queued events of every record, once.
class LiveEngine {
public:
    explicit LiveEngine(std::string iface)
        : collector_(packets::DnsResolver([](const std::string&) { return std::optional<std::string>(); })) {
        collector_.start_capture(std::move(iface), std::nullopt);
    }
    ~LiveEngine() { collector_.stop_capture(); }

    std::optional<std::string> error() const { return collector_.capture_error(); }

    // One tick's packet step and clean-up.
    void tick() {
        {
            const packets::PacketStoreView view = collector_.packets();
            for (const auto& record : view) {
                if (record->number <= last_seen_) continue;
                last_seen_ = record->number;
                seen_.push_back(record);
            }
        }
        const auto wall_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        intel_.observe_queued(collector_.drain_events().events, wall_now.count());
        intel_.cleanup();
    }

    // Ticks every 100 ms until `done` holds or the limit passes.
    bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            tick();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    void each(const std::function<void(const std::shared_ptr<const packets::PacketRecord>&)>& visit) const {
        for (const auto& r : seen_) visit(r);
    }

    bool saw(const std::function<bool(const packets::PacketRecord&)>& match) const {
        for (const auto& r : seen_)
            if (match(*r)) return true;
        return false;
    }

    std::vector<Alert> alerts(AlertCategory category) const {
        std::vector<Alert> out;
        for (const Alert& a : intel_.recent_alerts())
            if (a.category == category) out.push_back(a);
        return out;
    }

    const NetworkIntel& intel() const { return intel_; }

private:
    packets::PacketCollector collector_;
    NetworkIntel intel_;
    std::uint64_t last_seen_ = 0;
    std::vector<std::shared_ptr<const packets::PacketRecord>> seen_;
};

// Sends datagrams to the gateway's discard port until the capture shows one: the capture is live.
void wait_for_capture(LiveEngine& engine, const Lab& lab) {
    ASSERT_TRUE(engine.tick_until([&] {
        if (engine.error()) return true;
        send_datagram(lab.gateway, 9);
        return engine.saw([](const packets::PacketRecord& r) { return r.dst_port == 9; });
    }));
    ASSERT_FALSE(engine.error()) << *engine.error();
}

}  // namespace

TEST(NetworkIntelLab, SynSweepFromThePeerRaisesOnePortScanAlert) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    LiveEngine engine(lab.iface);
    wait_for_capture(engine, lab);

    // 25 connection attempts to closed ports: one SYN each, answered by a reset.
    run_ok(lab.in_peer({"python3", "-c",
                        "import socket, sys\n"
                        "for port in range(20001, 20026):\n"
                        "    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                        "    s.settimeout(2)\n"
                        "    try:\n"
                        "        s.connect((sys.argv[1], port))\n"
                        "        sys.exit('port %d is open' % port)\n"
                        "    except ConnectionRefusedError:\n"
                        "        pass\n"
                        "    finally:\n"
                        "        s.close()\n",
                        lab.host_ip}));

    const auto last_syn = [](const packets::PacketRecord& r) { return r.dst_port == 20025 && r.tcp_flags == 0x02; };
    ASSERT_TRUE(engine.tick_until([&] { return engine.saw(last_syn); }));
    const auto scans = engine.alerts(AlertCategory::PortScan);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].severity, AlertSeverity::Critical);
    EXPECT_EQ(scans[0].message, "Port scan from " + lab.gateway);
    EXPECT_EQ(scans[0].detail, lab.gateway + " → 20 unique ports in 30s targeting " + lab.host_ip);
    EXPECT_EQ(engine.intel().alerts_raised(), 1u);
    EXPECT_EQ(engine.intel().port_scans().at(lab.gateway).ports.size(), 20u);
}

TEST(NetworkIntelLab, QueriesWithLongRandomLabelsRaiseDnsTunnelAlerts) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    LiveEngine engine(lab.iface);
    wait_for_capture(engine, lab);

    // 40 TXT queries under one base domain, each with a fresh 40-letter label (51-byte names),
    // then one 132-byte name; each waits for the lab server's NXDOMAIN.
    run_ok({"python3", "-c",
            "import random, socket, string, struct, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.settimeout(2)\n"
            "rng = random.Random(7)\n"
            "def label(n):\n"
            "    return ''.join(rng.choice(string.ascii_lowercase + string.digits) for _ in range(n))\n"
            "def query(qid, name):\n"
            "    wire = b''.join(bytes([len(l)]) + l.encode() for l in name.split('.')) + b'\\0'\n"
            "    s.sendto(struct.pack('>6H', qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack('>2H', 16, 1),\n"
            "             (sys.argv[1], 53))\n"
            "    s.recvfrom(4096)\n"
            "for i in range(40):\n"
            "    query(i + 1, label(40) + '.tunnel.lab')\n"
            "query(100, label(60) + '.' + label(60) + '.tunnel.lab')\n",
            lab.gateway});

    const auto long_query = [](const packets::PacketRecord& r) {
        return r.protocol == "DNS" && r.dns_id == 100 && r.info.find("Response") != std::string::npos;
    };
    ASSERT_TRUE(engine.tick_until([&] { return engine.saw(long_query); }));

    const auto alerts = engine.alerts(AlertCategory::DnsTunnel);
    std::vector<Alert> suspects, long_names;
    for (const Alert& a : alerts) (a.severity == AlertSeverity::Critical ? suspects : long_names).push_back(a);
    // From the 31st distinct label on, every query raises the suspect alert again.
    ASSERT_EQ(suspects.size(), 10u);
    EXPECT_EQ(suspects[0].message, "DNS tunnel suspect: tunnel.lab");
    EXPECT_NE(suspects[0].detail.find("queries/min, 31 unique subdomains"), std::string::npos) << suspects[0].detail;
    ASSERT_EQ(long_names.size(), 1u);
    EXPECT_EQ(long_names[0].message, "Suspicious DNS: long query name (132b)");
    EXPECT_EQ(long_names[0].detail.size(), std::string("Query: ").size() + 120);

    // Every answer found its query: 41 latencies, none pending.
    const DnsStats stats = engine.intel().dns_stats();
    EXPECT_GE(stats.total_queries, 41u);
    EXPECT_EQ(stats.nxdomain_count, 41u);
    std::uint64_t timed = 0;
    for (auto n : stats.latency_buckets) timed += n;
    EXPECT_EQ(timed, 41u);
    EXPECT_EQ(stats.top_domains.at(0), (DomainCount{"tunnel.lab", 41}));
}

// The program's own requests to a collector (the web client the metrics stream, the GeoIP and RDAP
// lookups and the model server use) against another process's requests to the same collector: the
// SYNs of the first are marked as the program's and give the detectors nothing, the other's are
// judged. Replayed 15 s apart for two minutes, as the metrics stream sends, only the other process
// reads as beaconing.
TEST(NetworkIntelLab, TheProgramsOwnRequestsAreNoBeaconAnotherClientsAre) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    constexpr std::uint16_t port = 9200;
    // Each answer waits a moment, so the connection is still open whenever its SYN is looked at.
    lumacord::testing::Child collector(
        lab.in_peer({"python3", "-c",
                     "import socket, sys, time\n"
                     "l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "l.bind((sys.argv[1], int(sys.argv[2]))); l.listen(8); print('ready', flush=True)\n"
                     "while True:\n"
                     "    c, _ = l.accept(); c.recv(65536); time.sleep(0.3)\n"
                     "    c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'); c.close()\n",
                     lab.gateway, std::to_string(port)}),
        {.stdout_pipe = true});
    ASSERT_TRUE(collector.ready());
    LiveEngine engine(lab.iface);
    wait_for_capture(engine, lab);

    const std::string url = "http://" + lab.gateway + ":" + std::to_string(port) + "/api/v1/ingest";
    for (int i = 0; i < 2; ++i) {
        const lumacord::http::Reply reply =
            lumacord::http::perform({.method = lumacord::http::Method::Post, .url = url, .body = "{}"});
        ASSERT_TRUE(reply.success()) << reply.failure_text();
        run_ok({"python3", "-c", "import sys, urllib.request; urllib.request.urlopen(sys.argv[1], b'{}').read()", url});
    }
    const auto syn = [&](const packets::PacketRecord& r) { return r.dst_port == port && r.tcp_flags == 0x02; };
    std::vector<std::shared_ptr<const packets::PacketRecord>> syns;
    ASSERT_TRUE(engine.tick_until([&] {
        syns.clear();
        engine.each([&](const auto& r) {
            if (syn(*r)) syns.push_back(r);
        });
        return syns.size() == 4;
    }));
    // In the order sent: ours, the other's, ours, the other's.
    for (std::size_t i = 0; i < syns.size(); ++i) EXPECT_EQ(syns[i]->own_connection, i % 2 == 0) << "SYN " << i;
    EXPECT_TRUE(engine.alerts(AlertCategory::PortScan).empty());

    for (const auto& r : syns) {
        NetworkIntel intel;
        const std::int64_t start = r->timestamp_ns;
        constexpr std::int64_t every = 15'000'000'000;
        std::deque<QueuedEvent> events;
        for (int k = 0; k <= 8; ++k) {
            const PacketEvents e = packet_events(*r);
            if (e.syn) events.push_back(QueuedEvent{*e.syn, start + k * every});
        }
        intel.observe_queued(events, start + 8 * every);
        std::vector<std::string> beacons;
        for (const Alert& a : intel.recent_alerts())
            if (a.category == AlertCategory::Beaconing) beacons.push_back(a.message + " " + a.detail);
        if (r->own_connection) {
            EXPECT_TRUE(beacons.empty()) << beacons.front();
        } else {
            ASSERT_EQ(beacons.size(), 1u);
            EXPECT_EQ(beacons[0], "Beaconing: " + lab.host_ip + " → " + lab.gateway + ":9200 Regular interval 15.0s "
                                  "(jitter 0.0%), 5 samples");
        }
    }
}
