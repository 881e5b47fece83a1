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

// Captures run one after the other on one thread kept between them: a thread made per capture took
// whichever malloc arena was free, and each arena it had built records in kept megabytes for good.
// A capture handed while another runs starts once that one has returned; the worker's end waits
// for the last.
TEST(CaptureWorker, RunsEveryCaptureInTurnOnOneThread) {
    std::vector<std::pair<int, std::thread::id>> ran;
    std::atomic<bool> release{false};
    std::future<void> handed;
    {
        CaptureWorker worker;
        worker.wait();  // nothing handed yet: returns at once
        for (int i = 0; i < 3; ++i) {
            worker.run([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); });
            worker.wait();
            ASSERT_EQ(ran.size(), static_cast<std::size_t>(i + 1));
        }
        worker.run([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran.emplace_back(3, std::this_thread::get_id());
        });
        handed = std::async(std::launch::async,
                            [&] { worker.run([&ran] { ran.emplace_back(4, std::this_thread::get_id()); }); });
        EXPECT_EQ(handed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        release = true;
        handed.get();
    }
    ASSERT_EQ(ran.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ran[i].first, i);
        EXPECT_EQ(ran[i].second, ran[0].second);
    }
    EXPECT_NE(ran[0].second, std::this_thread::get_id());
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

namespace {

// A resolver whose lookup of 10.0.0.9 runs until `release` (records look their addresses up too:
// only that lookup is held), and a capture whose host is 10.0.0.2.
struct HeldLookup : ::testing::Test {
    // Shared with the worker, which may outlive the test body by a moment.
    struct Held {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> running{false};
    };
    const std::shared_ptr<Held> held = std::make_shared<Held>();
    DnsResolver dns{[held = held](const std::string& address) -> lumacord::Result<std::optional<std::string>> {
        if (address == "10.0.0.9") {
            held->running = true;
            held->released.wait();
        }
        return std::optional<std::string>();
    }};
    CaptureShared shared = CaptureShared::fresh(true);

    struct Case {
        const char* name;
        Bytes frame;
        bool own;
    };

    HeldLookup() { shared.own_lookups->set_local_addresses({"10.0.0.2"}); }

    std::shared_ptr<const PacketRecord> feed(const Bytes& frame, std::optional<std::int64_t> at_ns = std::nullopt) {
        return at_ns ? capture_packet(frame, *at_ns, shared, dns).record : capture_frame(frame, shared, dns);
    }
    // Each frame through the capture steps, in order: the program's own or not. What is not its own
    // counts: a DNS error when its code says so, a DNS event, a SYN for the detectors.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const auto r = feed(c.frame);
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->own_lookup, c.own) << c.name << ": " << r->info;
            EXPECT_EQ(dns_error(*r), !c.own && r->dns_rcode.value_or(0) != 0) << c.name;
            const auto events = lumacord::collectors::network_intel::packet_events(*r);
            EXPECT_EQ(events.dns_query || events.dns_response, !c.own && r->dns_id.has_value()) << c.name;
            const bool syn = r->tcp_flags && (*r->tcp_flags & (SYN | ACK)) == SYN;
            EXPECT_EQ(events.syn.has_value(), !c.own && syn) << c.name;
        }
    }
    ~HeldLookup() override { release(); }

    void start() {
        dns.lookup("10.0.0.9");
        ASSERT_TRUE(lumacord::testing::wait_until([&] { return held->running.load(); }));
    }
    void release() {
        if (released_) return;
        released_ = true;
        held->release.set_value();
        ASSERT_TRUE(lumacord::testing::wait_until(
            [&] { return !dns.own_lookup_at("9.0.0.10.in-addr.arpa", DnsResolver::wall_clock_ns()); }));
    }

private:
    bool released_ = false;
};

constexpr V4 neighbour{10, 0, 0, 7};

Bytes udp4(unsigned sport, unsigned dport, const Bytes& dns_message, V4 src = host_a, V4 dst = host_b) {
    return ethernet(0x0800, ipv4(17, udp(sport, dport, dns_message), src, dst));
}

const auto ptr = [](unsigned id, std::string_view arpa = "arpa") {
    return dns_query(id, {"9", "0", "0", "10", "in-addr", arpa}, 12);
};
const auto ptr_reply = [](unsigned id, unsigned rcode) {
    return dns_reply(id, {"9", "0", "0", "10", "in-addr", "arpa"}, rcode);
};

}  // namespace

TEST_F(HeldLookup, OnlyTheQueriesOfARunningLookupAndTheirAnswersAreMarked) {
    // Before the lookup runs, its very query is another process's.
    check({{"the name asked before the lookup", udp4(39999, 53, ptr(0x11)), false}});
    start();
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
    release();
    check({{"the name and id asked again after the lookup", udp4(40008, 53, ptr(0x11)), false}});
}

// `host` asks again over TCP when its answer comes back truncated: the connections it opens to that
// server while the lookup runs are the lookup's, from the SYN to the last segment, also once the
// lookup has ended; another process's connection to the same server before, beside or after them
// is counted, and so is one that asks another name first.
TEST_F(HeldLookup, TheTcpConnectionsAfterATruncatedAnswerAreTheLookups) {
    const auto tcp4 = [](unsigned sport, unsigned dport, unsigned flags, std::uint32_t seq, const Bytes& payload = {},
                         V4 src = host_a, V4 dst = host_b) {
        return ethernet(0x0800, ipv4(6, tcp(sport, dport, flags, payload, seq), src, dst));
    };
    const auto answer4 = [&](unsigned dport, unsigned flags, std::uint32_t seq, const Bytes& payload = {}) {
        return tcp4(53, dport, flags, seq, payload, host_b, host_a);
    };
    const auto framed = [](const Bytes& message) {
        Bytes out;
        put16(out, static_cast<unsigned>(message.size()));
        return cat(out, message);
    };
    Bytes truncated = ptr_reply(0x21, 0);
    truncated[2] |= 0x02;
    const auto other_name = [](unsigned id) { return dns_query(id, {"nxdomain", "lab"}, 1); };

    check({{"a SYN to the server before any lookup", tcp4(41000, 53, SYN, 100), false}});
    start();
    check({
        {"the lookup's query", udp4(40000, 53, ptr(0x21)), true},
        {"a SYN to the server before the answer", tcp4(41001, 53, SYN, 200), false},
        {"a truncated answer to another process's query", udp4(53, 40100, truncated, host_b, host_a), false},
        {"the lookup's truncated answer", udp4(53, 40000, truncated, host_b, host_a), true},
        {"a SYN to the server from another machine", tcp4(41002, 53, SYN, 300, {}, neighbour, host_b), false},
        {"a SYN to another server", tcp4(41003, 53, SYN, 400, {}, host_a, neighbour), false},
        {"a SYN to another port of the server", tcp4(41004, 853, SYN, 500), false},
        {"the lookup's SYN", tcp4(41005, 53, SYN, 1000), true},
        {"the same SYN sent again", tcp4(41005, 53, SYN, 1000), true},
        {"the SYN/ACK", answer4(41005, SYN | ACK, 7000), true},
        {"its query, with an id of its own", tcp4(41005, 53, ACK | PSH, 1001, framed(ptr(0x22))), true},
        {"the REFUSED answer", answer4(41005, ACK | PSH, 7001, framed(ptr_reply(0x22, 5))), true},
        {"the client's FIN", tcp4(41005, 53, FIN | ACK, 1045), true},
        {"another connection to the server while the lookup runs", tcp4(41006, 53, SYN, 2000), true},
        {"whose first query asks another name", tcp4(41006, 53, ACK | PSH, 2001, framed(other_name(0x31))), false},
        {"and whose answer is counted", answer4(41006, ACK | PSH, 8001, framed(dns_reply(0x31, {"nxdomain", "lab"}, 3))),
         false},
    });
    release();
    check({
        {"the server's late answer, once the lookup has ended", answer4(41005, ACK | PSH, 7045, framed(ptr_reply(0x22, 3))),
         true},
        {"the client's reset", tcp4(41005, 53, RST, 1046), true},
        {"a SYN to the server once the lookup has ended", tcp4(41007, 53, SYN, 3000), false},
        {"the lookup's ports opening anew", tcp4(41005, 53, SYN, 9000), false},
        {"whose query is counted", tcp4(41005, 53, ACK | PSH, 9001, framed(ptr(0x23))), false},
    });
}

// A connection is followed for a while after its last segment, not for good: 5 s once closed,
// two minutes while open.
TEST_F(HeldLookup, TheLookupsTcpConnectionsAreForgottenAfterTheirLastSegment) {
    const auto tcp4 = [](unsigned sport, unsigned dport, unsigned flags, std::uint32_t seq) {
        return ethernet(0x0800, ipv4(6, tcp(sport, dport, flags, {}, seq)));
    };
    Bytes truncated = ptr_reply(0x21, 0);
    truncated[2] |= 0x02;
    start();
    ASSERT_TRUE(feed(udp4(40000, 53, ptr(0x21)))->own_lookup);
    ASSERT_TRUE(feed(udp4(53, 40000, truncated, host_b, host_a))->own_lookup);
    ASSERT_TRUE(feed(tcp4(41000, 53, SYN, 1))->own_lookup);
    const auto open = feed(tcp4(41001, 53, SYN, 1));
    const auto reset = feed(tcp4(41000, 53, RST, 2));
    ASSERT_TRUE(open->own_lookup && reset->own_lookup);
    const auto later = [](std::int64_t ns, std::chrono::seconds memory) {
        return ns + std::chrono::nanoseconds(memory + std::chrono::milliseconds(1)).count();
    };
    EXPECT_FALSE(feed(tcp4(41000, 53, ACK, 2), later(reset->timestamp_ns, OwnLookupMarker::tcp_closed_memory))->own_lookup);
    const auto still = feed(tcp4(41001, 53, ACK, 2), later(open->timestamp_ns, OwnLookupMarker::tcp_closed_memory));
    EXPECT_TRUE(still->own_lookup);
    EXPECT_FALSE(feed(tcp4(41001, 53, ACK, 2), later(still->timestamp_ns, OwnLookupMarker::tcp_idle_memory))->own_lookup);
}
