#include "collectors/packets/capture.hpp"

#include <pcap/pcap.h>

#include <chrono>

#include <gtest/gtest.h>

#include "../../wait_until.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

struct CaptureSteps : ::testing::Test {
    CaptureShared shared = CaptureShared::fresh(true);
    DnsResolver dns = quiet_resolver();
    std::vector<std::shared_ptr<const PacketRecord>> batch;

    std::shared_ptr<const PacketRecord> feed(const Bytes& frame) {
        auto r = capture_frame(frame, shared, dns);
        if (r) batch.push_back(r);
        return r;
    }
};

}  // namespace

TEST_F(CaptureSteps, NumbersFramesAndTracksOnlyThoseWithPorts) {
    const auto syn = feed(ethernet(0x0800, ipv4(6, tcp(40000, 80, SYN))));
    const auto arp_frame = feed(ethernet(0x0806, arp(1, mac_a, host_a, Mac{}, host_b)));
    EXPECT_FALSE(feed(Bytes(13, 0)));  // skipped: uses no number
    const auto ping = feed(ethernet(0x0800, ipv4(1, bytes({8, 0, 0, 0, 0, 1, 0, 1}))));
    const auto synack = feed(ethernet(0x0800, ipv4(6, tcp(80, 40000, SYN | ACK), host_b, host_a)));
    const auto query = feed(ethernet(0x0800, ipv4(17, udp(40000, 53, dns_query(7, {"host", "lab"}, 1)))));
    const auto data = feed(ethernet(0x0800, ipv4(6, tcp(40000, 80, ACK | PSH, text("GET / HTTP/1.1\r\n\r\n")))));

    EXPECT_EQ(syn->number, 1u);
    EXPECT_EQ(arp_frame->number, 2u);
    EXPECT_EQ(ping->number, 3u);
    EXPECT_EQ(data->number, 6u);
    EXPECT_EQ(syn->stream, 0u);
    EXPECT_EQ(synack->stream, 0u);
    EXPECT_EQ(query->stream, 1u);
    EXPECT_EQ(data->stream, 0u);
    EXPECT_FALSE(arp_frame->stream);
    EXPECT_FALSE(ping->stream);

    const auto& tcp_stream = *shared.streams->tracker.find(0u);
    EXPECT_EQ(tcp_stream.packet_count, 3u);
    ASSERT_TRUE(tcp_stream.handshake);
    EXPECT_EQ(tcp_stream.handshake->syn_ns, syn->timestamp_ns);
    EXPECT_EQ(tcp_stream.handshake->synack_ns, synack->timestamp_ns);
    ASSERT_EQ(tcp_stream.segments.size(), 1u);
    EXPECT_EQ(tcp_stream.segments[0].number, 6u);
    EXPECT_EQ(tcp_stream.bytes_b_to_a, 18u);  // client 10.0.0.2 sorts after 10.0.0.1: endpoint b
    EXPECT_TRUE(shared.streams->tracker.find(1u)->key.is_udp);

    flush_batch(*shared.packets, batch);
    EXPECT_TRUE(batch.empty());
    ASSERT_EQ(shared.packets->records().size(), 6u);
    EXPECT_EQ(shared.packets->records().front(), syn);
    EXPECT_EQ(shared.packets->records().back(), data);
}

// Over several turns of the store: after every batch it holds the newest records in order, and
// the ones that left are freed.
TEST_F(CaptureSteps, StoreKeepsTheNewestRecordsInOrder) {
    auto make = [](std::uint64_t number) {
        PacketRecord r;
        r.number = number;
        return std::make_shared<const PacketRecord>(std::move(r));
    };
    std::vector<std::weak_ptr<const PacketRecord>> made;
    std::uint64_t next = 1;
    const std::size_t sizes[] = {50, PacketCollector::batch_size, 1, 7};
    for (std::size_t round = 0; next <= 3 * PacketCollector::store_limit + 123; ++round) {
        for (std::size_t i = 0; i < sizes[round % 4]; ++i) {
            batch.push_back(make(next++));
            made.push_back(batch.back());
        }
        flush_batch(*shared.packets, batch);
        const auto records = shared.packets->records();
        const std::size_t expected = std::min<std::size_t>(next - 1, PacketCollector::store_limit);
        ASSERT_EQ(records.size(), expected);
        ASSERT_EQ(records.back()->number, next - 1);
        ASSERT_EQ(records.front()->number, next - expected);
        ASSERT_TRUE(made[next - expected - 1].lock());
        if (next - 1 > expected) {
            ASSERT_TRUE(made[next - expected - 2].expired());
        }
    }
    const auto records = shared.packets->records();
    for (std::size_t i = 1; i < records.size(); ++i) ASSERT_EQ(records[i]->number, records[i - 1]->number + 1);
}

TEST(OpenFailureMessage, PrivilegesGiveTheSudoHint) {
    struct Case {
        int status;
        const char* text;
        const char* want;
    } cases[] = {
        // libpcap's own text for PCAP_ERROR_PERM_DENIED does not say "Permission denied".
        {PCAP_ERROR_PERM_DENIED, "libpcap error: You don't have permission to perform this capture on that device",
         "Permission denied — run with sudo"},
        {PCAP_ERROR, "libpcap error: socket: Permission denied", "Permission denied — run with sudo"},
        {PCAP_ERROR_NO_SUCH_DEVICE, "libpcap error: nope0: No such device exists",
         "Capture failed: libpcap error: nope0: No such device exists"},
        {PCAP_ERROR, "libpcap error: permission denied", "Capture failed: libpcap error: permission denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_failure_message(c.status, c.text), c.want);
}

// Measured before: records captured before x but stored after it kept their old stream ids
// (#404 beside the new #0), which later named unrelated streams. A batch tracked before a clear is
// not stored after it; what comes after the clear is, with the new table's ids.
TEST(PacketCollector, RecordsCapturedBeforeAClearAreNotStoredAfterIt) {
    PacketCollector collector(quiet_resolver());
    const CaptureShared& shared = collector.shared();
    Batch batch;
    for (unsigned port = 40000; port < 40005; ++port) {
        auto captured = capture_packet(ethernet(0x0800, ipv4(6, tcp(port, 80, SYN))), 1, shared, collector.dns());
        ASSERT_TRUE(captured.record);
        batch.push_back(captured.record);
        EXPECT_EQ(captured.clears, 0u);
    }
    EXPECT_EQ(batch.back()->stream, 4u);
    collector.clear();
    Batch leaving;
    flush_batch(*shared.packets, batch, 0, &leaving);
    EXPECT_TRUE(collector.packets().empty());
    EXPECT_EQ(leaving.size(), 5u);

    auto after = capture_packet(ethernet(0x0800, ipv4(6, tcp(50000, 80, SYN))), 2, shared, collector.dns());
    EXPECT_EQ(after.clears, 1u);
    EXPECT_EQ(after.record->stream, 0u);
    batch.push_back(after.record);
    flush_batch(*shared.packets, batch, after.clears);
    ASSERT_EQ(collector.packets().size(), 1u);
    EXPECT_EQ(collector.packets()[0].number, 6u);  // numbers go on
    EXPECT_EQ(collector.packets()[0].timestamp_ns, 2);  // the time the capture reported
}

TEST(PacketCollector, IdleCollector) {
    PacketCollector collector(quiet_resolver());
    EXPECT_FALSE(collector.capturing());
    EXPECT_FALSE(collector.capture_error());
    EXPECT_TRUE(collector.packets().empty());
    EXPECT_TRUE(collector.all_streams().empty());
    EXPECT_FALSE(collector.stream(0));

    const auto start = std::chrono::steady_clock::now();
    collector.stop_capture();  // never started: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    collector.clear();
    EXPECT_TRUE(collector.packets().empty());
}

// An interface name with a NUL byte never reaches libpcap: the capture ends at once with the
// error and a cleared flag, and can be started again.
TEST(PacketCollector, FailedStartClearsFlagAndStoresError) {
    PacketCollector collector(quiet_resolver());
    for (int attempt = 0; attempt < 2; ++attempt) {
        collector.start_capture(std::string("lab\0x", 5), std::nullopt);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (collector.capturing() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(collector.capturing());
        EXPECT_EQ(collector.capture_error(), "Capture failed: invalid input string (internal null)");
    }
}

TEST_F(CaptureSteps, TheProgramsOwnReverseLookupsAndTheirAnswersAreMarked) {
    shared.own_lookups->set_local_addresses({"10.0.0.2"});
    dns.lookup("10.0.0.9");  // the worker asks for 9.0.0.10.in-addr.arpa
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return dns.asked_lately("9.0.0.10.in-addr.arpa"); }));
    const auto ptr = [](unsigned id, std::string_view arpa) { return dns_query(id, {"9", "0", "0", "10", "in-addr", arpa}, 12); };
    constexpr V4 neighbour{10, 0, 0, 7};
    const struct {
        const char* name;
        Bytes frame;
        bool own;
    } cases[] = {
        {"own query", ethernet(0x0800, ipv4(17, udp(40000, 53, ptr(0x11, "arpa")))), true},
        {"its REFUSED answer", ethernet(0x0800, ipv4(17, udp(53, 40000, dns_response(0x11, 0, 5)), host_b, host_a)), true},
        {"a retry in capitals", ethernet(0x0800, ipv4(17, udp(40001, 53, ptr(0x12, "ARPA")))), true},
        {"its answer", ethernet(0x0800, ipv4(17, udp(53, 40001, dns_response(0x12, 0, 3)), host_b, host_a)), true},
        {"an answer to no own query", ethernet(0x0800, ipv4(17, udp(53, 40002, dns_response(0x13, 0, 5)), host_b, host_a)),
         false},
        {"the same name asked by another machine", ethernet(0x0800, ipv4(17, udp(40000, 53, ptr(0x14, "arpa")), neighbour, host_b)),
         false},
        {"and its answer", ethernet(0x0800, ipv4(17, udp(53, 40000, dns_response(0x14, 0, 5)), host_b, neighbour)), false},
        {"another name from this host", ethernet(0x0800, ipv4(17, udp(40003, 53, dns_query(0x15, {"nxdomain", "lab"}, 1)))),
         false},
        {"and its answer", ethernet(0x0800, ipv4(17, udp(53, 40003, dns_response(0x15, 0, 3)), host_b, host_a)), false},
    };
    for (const auto& c : cases) {
        const auto r = feed(c.frame);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->own_lookup, c.own) << c.name << ": " << r->info;
        EXPECT_EQ(dns_error(*r), !c.own && r->dns_rcode.value_or(0) != 0) << c.name;
    }
}
