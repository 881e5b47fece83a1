#include "collectors/packets/capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "../../wait_until.hpp"
#include "collectors/network_intel/events.hpp"
#include "own_connections.hpp"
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

    const auto tcp_stream = *shared.streams->tracker.find(0u);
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

    // Never started: the stop has no thread to wait for (one that waited for nothing would hang).
    const auto start = std::chrono::steady_clock::now();
    collector.stop_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    collector.clear();
    EXPECT_TRUE(collector.packets().empty());
}

// An interface name with a NUL byte never reaches libpcap: the capture ends at once with the
// error and a cleared flag, and can be started again.
TEST(PacketCollector, FailedStartClearsFlagAndStoresError) {
    PacketCollector collector(quiet_resolver());
    for (int attempt = 0; attempt < 2; ++attempt) {
        collector.start_capture(std::string("lab\0x", 5), std::nullopt);
        EXPECT_TRUE(lumacord::testing::wait_until([&] { return !collector.capturing(); }, std::chrono::seconds(15),
                                                  std::chrono::milliseconds(1)));
        EXPECT_EQ(collector.capture_error(), "Capture failed: invalid input string (internal null)");
    }
}

// The resolver's `host` run for 10.0.0.9 is held open while the frames go through the capture
// steps: only its own query (and its retry) and the one answer to each are the program's; every
// other process's query and answer count, whatever id or name it uses.
// A SYN from the port of a connection the web client has open is the program's own, and no
// detector sees it; another SYN to the same server, or on that port once the connection closed,
// is judged.
TEST_F(CaptureSteps, SynsOfTheProgramsOwnConnectionsAreMarked) {
    lumacord::own_connections::forget_all();
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(80);
    ::inet_pton(AF_INET, "10.0.0.1", &server.sin_addr);
    constexpr int fd = 1 << 20;  // only a key here
    lumacord::own_connections::opened(fd, 40000, &server);
    const auto syn = [&](unsigned port) { return feed(ethernet(0x0800, ipv4(6, tcp(port, 80, SYN)))); };
    const auto ours = syn(40000);
    const auto others = syn(40001);
    const auto answer = feed(ethernet(0x0800, ipv4(6, tcp(80, 40000, SYN | ACK), host_b, host_a)));
    lumacord::own_connections::closed(fd);
    const auto later = syn(40000);
    ASSERT_TRUE(ours && others && answer && later);
    EXPECT_TRUE(ours->own_connection);
    EXPECT_FALSE(lumacord::collectors::network_intel::packet_events(*ours).syn);
    for (const auto& r : {others, later}) {
        EXPECT_FALSE(r->own_connection);
        EXPECT_TRUE(lumacord::collectors::network_intel::packet_events(*r).syn);
    }
    EXPECT_FALSE(answer->own_connection);
    lumacord::own_connections::forget_all();
}

TEST(OwnLookups, OnlyTheQueriesOfARunningLookupAndTheirAnswersAreMarked) {
    // Shared with the worker, which may outlive the test body by a moment.
    struct Held {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> running{false};
    };
    const auto held = std::make_shared<Held>();
    // Records look their addresses up too: only the lookup of 10.0.0.9 is held.
    DnsResolver dns([held](const std::string& address) -> lumacord::Result<std::optional<std::string>> {
        if (address == "10.0.0.9") {
            held->running = true;
            held->released.wait();
        }
        return std::optional<std::string>();
    });
    CaptureShared shared = CaptureShared::fresh(true);
    shared.own_lookups->set_local_addresses({"10.0.0.2"});
    const auto feed = [&](const Bytes& frame) { return capture_frame(frame, shared, dns); };
    const auto udp4 = [](unsigned sport, unsigned dport, const Bytes& dns_message, V4 src = host_a, V4 dst = host_b) {
        return ethernet(0x0800, ipv4(17, udp(sport, dport, dns_message), src, dst));
    };
    const auto ptr = [](unsigned id, std::string_view arpa = "arpa") { return dns_query(id, {"9", "0", "0", "10", "in-addr", arpa}, 12); };
    const auto ptr_reply = [](unsigned id, unsigned rcode) { return dns_reply(id, {"9", "0", "0", "10", "in-addr", "arpa"}, rcode); };
    constexpr V4 neighbour{10, 0, 0, 7};
    struct Case {
        const char* name;
        Bytes frame;
        bool own;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const auto r = feed(c.frame);
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->own_lookup, c.own) << c.name << ": " << r->info;
            EXPECT_EQ(dns_error(*r), !c.own && r->dns_rcode.value_or(0) != 0) << c.name;
        }
    };

    // Before the lookup runs, its very query is another process's.
    check({{"the name asked before the lookup", udp4(39999, 53, ptr(0x11)), false}});
    dns.lookup("10.0.0.9");
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return held->running.load(); }));
    check({
        {"its query", udp4(40000, 53, ptr(0x11)), true},
        {"its retry, same id, another port", udp4(40001, 53, ptr(0x11, "ARPA")), true},
        {"the same name asked by another process", udp4(40002, 53, ptr(0x12)), false},
        {"the same name asked by another machine", udp4(40003, 53, ptr(0x11), neighbour, host_b), false},
        {"another name from this host, the lookup's id", udp4(40004, 53, dns_query(0x11, {"nxdomain", "lab"}, 1)), false},
        {"its REFUSED answer", udp4(53, 40000, ptr_reply(0x11, 5), host_b, host_a), true},
        {"a second answer to it", udp4(53, 40000, ptr_reply(0x11, 3), host_b, host_a), false},
        {"a spoofed NXDOMAIN with its id to another port", udp4(53, 40009, ptr_reply(0x11, 3), host_b, host_a), false},
        {"an answer to the retry from another server", udp4(53, 40001, ptr_reply(0x11, 3), neighbour, host_a), false},
        {"an answer to the retry with another question", udp4(53, 40001, dns_reply(0x11, {"nxdomain", "lab"}, 3), host_b, host_a), false},
        {"the retry's answer", udp4(53, 40001, ptr_reply(0x11, 3), host_b, host_a), true},
        {"the other process's REFUSED answer", udp4(53, 40002, ptr_reply(0x12, 5), host_b, host_a), false},
        {"the other name's answer, with the lookup's id", udp4(53, 40004, dns_reply(0x11, {"nxdomain", "lab"}, 5), host_b, host_a), false},
        {"a third query of the lookup, still unanswered", udp4(40005, 53, ptr(0x11)), true},
    });

    // An answer more than 5 s after its query is another's; one within them is the lookup's.
    const auto answer_at = [&](unsigned port, std::int64_t ns) {
        PacketCounter counter;
        const Bytes frame = udp4(53, port, ptr_reply(0x11, 3), host_b, host_a);
        auto r = dissect_frame(frame, frame.size(), counter, dns);
        r->timestamp_ns = ns;
        return shared.own_lookups->own(*r, dns);
    };
    const std::int64_t wait_ns = std::chrono::nanoseconds(OwnLookupMarker::answer_wait).count();
    const auto in_time = feed(udp4(40006, 53, ptr(0x11)));
    const auto too_late = feed(udp4(40007, 53, ptr(0x11)));
    ASSERT_TRUE(in_time && too_late && in_time->own_lookup && too_late->own_lookup);
    EXPECT_TRUE(answer_at(40006, in_time->timestamp_ns + wait_ns - 1));
    EXPECT_FALSE(answer_at(40007, too_late->timestamp_ns + wait_ns + 1));

    // Once `host` has ended, the same name and id from this host are another process's.
    held->release.set_value();
    ASSERT_TRUE(lumacord::testing::wait_until(
        [&] { return !dns.own_lookup_at("9.0.0.10.in-addr.arpa", DnsResolver::wall_clock_ns()); }));
    check({{"the name and id asked again after the lookup", udp4(40008, 53, ptr(0x11)), false}});
}
