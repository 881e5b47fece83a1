#include "collectors/packets/capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "../../wait_until.hpp"
#include "collectors/child_sockets.hpp"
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
struct LookupHeld {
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

    LookupHeld() { shared.own_lookups->set_local_addresses({"10.0.0.2"}); }
    LookupHeld(const LookupHeld&) = delete;
    LookupHeld& operator=(const LookupHeld&) = delete;
    ~LookupHeld() { release(); }

    std::shared_ptr<const PacketRecord> feed(const Bytes& frame, std::optional<std::int64_t> at_ns = std::nullopt) {
        return at_ns ? capture_packet(frame, *at_ns, shared, dns).record : capture_frame(frame, shared, dns);
    }
    // What is not the program's own counts: a DNS error when its code says so, a DNS event, a SYN
    // for the detectors.
    static void expect_counted_unless_own(const PacketRecord& r, bool own, const std::string& name) {
        EXPECT_EQ(r.own_lookup, own) << name << ": " << r.info;
        EXPECT_EQ(dns_error(r), !own && r.dns_rcode.value_or(0) != 0) << name;
        const auto events = lumacord::collectors::network_intel::packet_events(r);
        EXPECT_EQ(events.dns_query || events.dns_response, !own && r.dns_id.has_value()) << name;
        const bool syn = r.tcp_flags && (*r.tcp_flags & (SYN | ACK)) == SYN;
        EXPECT_EQ(events.syn.has_value(), !own && syn) << name;
    }
    // Each frame through the capture steps, in order: the program's own or not.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const auto r = feed(c.frame);
            ASSERT_TRUE(r) << c.name;
            expect_counted_unless_own(*r, c.own, c.name);
        }
    }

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

struct HeldLookup : ::testing::Test, LookupHeld {};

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

namespace {

Bytes tcp4(unsigned sport, unsigned dport, unsigned flags, std::uint32_t seq, const Bytes& payload = {}, V4 src = host_a,
           V4 dst = host_b) {
    return ethernet(0x0800, ipv4(6, tcp(sport, dport, flags, payload, seq), src, dst));
}
// From the name server (10.0.0.1, or another) to the host's port.
Bytes from_server(unsigned dport, unsigned flags, std::uint32_t seq, const Bytes& payload = {}, V4 server = host_b) {
    return tcp4(53, dport, flags, seq, payload, server, host_a);
}
// A DNS message over TCP: its length, then the message.
Bytes framed(const Bytes& message) {
    Bytes out;
    put16(out, static_cast<unsigned>(message.size()));
    return cat(out, message);
}
const auto other_name = [](unsigned id) { return dns_query(id, {"nxdomain", "lab"}, 1); };
const auto other_reply = [](unsigned id) { return dns_reply(id, {"nxdomain", "lab"}, 3); };
constexpr V4 second_resolver{10, 0, 0, 3};

// One lookup of 10.0.0.9 gone over to TCP: its UDP query from 10.0.0.2 port 40000 to the server
// 10.0.0.1 came back truncated. Steps are fed at their time, in milliseconds from then; an action
// runs before the step's frame.
struct OverTcp : LookupHeld {
    struct Step {
        const char* name;
        int ms;
        Bytes frame;
        bool own;
        std::function<void(OverTcp&)> before = nullptr;
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    std::int64_t base_ns = 0;

    // Each scenario in a lookup of its own.
    static void run_each(const std::vector<Scenario>& scenarios) {
        for (const auto& scenario : scenarios) {
            OverTcp t;
            t.run(scenario.name, scenario.steps);
        }
    }

    void go_over_to_tcp() {
        start();
        shared.own_lookups->set_resolvers({"10.0.0.1", "10.0.0.3"});
        Bytes truncated = ptr_reply(0x21, 0);
        truncated[2] |= 0x02;
        base_ns = DnsResolver::wall_clock_ns();
        ASSERT_TRUE(feed(udp4(40000, 53, ptr(0x21)), base_ns)->own_lookup);
        ASSERT_TRUE(feed(udp4(53, 40000, truncated, host_b, host_a), base_ns + 1)->own_lookup);
    }
    void run(const char* scenario, const std::vector<Step>& steps) {
        go_over_to_tcp();
        std::int64_t last_ns = base_ns + 1;
        for (const auto& step : steps) {
            if (step.before) step.before(*this);
            // Past `host`'s end when the step ends it: capture times only go forward.
            const std::int64_t at_ns = std::max({base_ns + std::int64_t{step.ms} * 1'000'000, last_ns + 1,
                                                 released_at_ns ? *released_at_ns + 1 : 0});
            last_ns = at_ns;
            const auto r = feed(step.frame, at_ns);
            ASSERT_TRUE(r) << scenario << ": " << step.name;
            expect_counted_unless_own(*r, step.own, std::string(scenario) + ": " + step.name);
        }
    }
    // `host` ends.
    static void ends(OverTcp& t) {
        t.release();
        t.released_at_ns = DnsResolver::wall_clock_ns();
    }
    // A read of `host`'s sockets finds it holding a connection from the host's port to the server.
    // The reads' memory is the process's own: each port is read in one scenario only.
    static std::function<void(OverTcp&)> read_finds(unsigned port) {
        return [port](OverTcp&) {
            using lumacord::collectors::command::ChildSocket;
            const auto endpoint = [](const char* address, unsigned p) {
                return lumacord::socket_address::Endpoint{*lumacord::socket_address::parse_address(address),
                                                          static_cast<std::uint16_t>(p)};
            };
            const std::uint32_t pid = 4'000'000 + port;  // above any pid the system gives
            auto& memory = lumacord::collectors::command::remembered_sockets();
            memory.read(pid, {ChildSocket{pid, "host", "TCP", endpoint("10.0.0.2", port), endpoint("10.0.0.1", 53)}},
                        std::chrono::steady_clock::now());
            memory.ended(pid, std::chrono::steady_clock::now());
        };
    }
    std::optional<std::int64_t> released_at_ns;
};

}  // namespace

// A connection of a lookup is its own only while it carries that lookup's exchange: one query of
// its name while `host` runs, and the answer to it (which may come once `host` has given up). From
// the first segment that does otherwise it is another process's, counted as any other.
TEST(OwnTcpLookups, AConnectionIsTheLookupsOnlyWhileItCarriesItsExchange) {
    const Bytes query = framed(ptr(0x22));
    const Bytes refused = framed(ptr_reply(0x22, 5));
    const Bytes nxdomain = framed(ptr_reply(0x22, 3));
    const std::vector<OverTcp::Scenario> scenarios = {
        {"its name, then another name",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"SYN-ACK", 2, from_server(41000, SYN | ACK, 7000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"the answer", 4, from_server(41000, ACK | PSH, 7001, refused), true},
          {"a query of another name", 5, tcp4(41000, 53, ACK | PSH, 1043, framed(other_name(0x31))), false},
          {"its answer", 6, from_server(41000, ACK | PSH, 7043, framed(other_reply(0x31))), false},
          {"the FIN after", 7, tcp4(41000, 53, FIN | ACK, 1069), false}}},
        {"another name first",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"a query of another name", 3, tcp4(41000, 53, ACK | PSH, 1001, framed(other_name(0x31))), false},
          {"its answer", 4, from_server(41000, ACK | PSH, 7001, framed(other_reply(0x31))), false}}},
        {"a second question past the bound",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"its query sent again", 4, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"the answer", 5, from_server(41000, ACK | PSH, 7001, refused), true},
          {"the name asked again", 6, tcp4(41000, 53, ACK | PSH, 1043, query), false},
          {"its answer", 7, from_server(41000, ACK | PSH, 7043, refused), false}}},
        {"an answer never asked for",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"an answer before any query", 3, from_server(41000, ACK | PSH, 7001, nxdomain), false}}},
        {"data that is no DNS message",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"bytes", 3, tcp4(41000, 53, ACK | PSH, 1001, Bytes(40, 'x')), false}}},
        {"a query once the lookup has ended",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, framed(ptr(0x22))), false, OverTcp::ends},
          {"its answer", 4, from_server(41000, ACK | PSH, 7001, refused), false}}},
        {"FIN and ACK once the lookup has ended",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"the answer", 4, from_server(41000, ACK | PSH, 7001, refused), true},
          {"the client's FIN", 5, tcp4(41000, 53, FIN | ACK, 1043), true, OverTcp::ends},
          {"the server's FIN", 6, from_server(41000, FIN | ACK, 7043), true},
          {"the last ACK", 7, tcp4(41000, 53, ACK, 1044), true}}},
        {"a late answer once host has given up and ended",
         {{"SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"the client's FIN at its wait's end", 1003, tcp4(41000, 53, FIN | ACK, 1043), true},
          {"the server's answer, three seconds on", 3003, from_server(41000, ACK | PSH, 7001, nxdomain), true,
           OverTcp::ends},
          {"the client's reset", 3004, tcp4(41000, 53, RST, 1044), true}}},
    };
    OverTcp::run_each(scenarios);
}

// Which connections are the lookup's tries: a connection whose socket a read of `host` found; else,
// by their order, as another process may open one to the same server at the same moment, the first
// SYN after the truncated answer, and another only once that try is over (closed, reset, or its
// one-second wait passed), to the truncating server or another of the resolver's; none once a try
// had its answer, and no more than `host` makes.
TEST(OwnTcpLookups, TheLookupsTriesAreToldByTheirSocketOrElseByTheirOrder) {
    const Bytes query = framed(ptr(0x22));
    const Bytes refused = framed(ptr_reply(0x22, 5));
    const std::vector<OverTcp::Scenario> scenarios = {
        {"another process asks the same name while the try is under way",
         {{"the try's SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"another SYN", 3, tcp4(41001, 53, SYN, 5000), false},
          {"its query of the same name", 4, tcp4(41001, 53, ACK | PSH, 5001, query), false},
          {"its REFUSED answer", 5, from_server(41001, ACK | PSH, 9001, refused), false},
          {"the try's query", 6, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"the try's answer", 7, from_server(41000, ACK | PSH, 7001, refused), true}}},
        {"no try after one had its answer",
         {{"the try's SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"its answer", 4, from_server(41000, ACK | PSH, 7001, refused), true},
          {"its FIN", 5, tcp4(41000, 53, FIN | ACK, 1043), true},
          {"a SYN after", 6, tcp4(41001, 53, SYN, 5000), false},
          {"whose query of the same name", 7, tcp4(41001, 53, ACK | PSH, 5001, query), false}}},
        {"a server failure, then the next server",
         {{"the try's SYN", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"SERVFAIL", 4, from_server(41000, ACK | PSH, 7001, framed(ptr_reply(0x22, 2))), true},
          {"the next server's try", 5, tcp4(41001, 53, SYN, 2000, {}, host_a, second_resolver), true},
          {"its query", 6, tcp4(41001, 53, ACK | PSH, 2001, query, host_a, second_resolver), true},
          {"its REFUSED", 7, from_server(41001, ACK | PSH, 8001, refused, second_resolver), true},
          {"a SYN after", 8, tcp4(41002, 53, SYN, 3000), false}}},
        {"a try given up after its wait, then the next server",
         {{"the first try", 2, tcp4(41000, 53, SYN, 1000), true},
          {"its query", 3, tcp4(41000, 53, ACK | PSH, 1001, query), true},
          {"another SYN within the wait", 500, tcp4(41001, 53, SYN, 5000), false},
          {"the second try, as the wait ends", 1003, tcp4(41002, 53, SYN, 2000), true},
          {"its query", 1004, tcp4(41002, 53, ACK | PSH, 2001, query), true},
          {"the first try's FIN", 1005, tcp4(41000, 53, FIN | ACK, 1043), true},
          {"the third try, to the resolver's other server", 2006,
           tcp4(41003, 53, SYN, 3000, {}, host_a, second_resolver), true},
          {"its query", 2007, tcp4(41003, 53, ACK | PSH, 3001, query, host_a, second_resolver), true},
          {"a SYN to a server the resolver does not use", 3010,
           tcp4(41004, 53, SYN, 4000, {}, host_a, neighbour), false}}},
        {"no more tries than host makes",
         {{"try 1", 2, tcp4(41000, 53, SYN, 1000), true},
          {"reset", 2, from_server(41000, RST | ACK, 0), true},
          {"try 2", 3, tcp4(41001, 53, SYN, 2000), true},
          {"reset", 3, from_server(41001, RST | ACK, 0), true},
          {"try 3", 4, tcp4(41002, 53, SYN, 3000, {}, host_a, second_resolver), true},
          {"reset", 4, from_server(41002, RST | ACK, 0, {}, second_resolver), true},
          {"try 4", 5, tcp4(41003, 53, SYN, 4000), true},
          {"reset", 5, from_server(41003, RST | ACK, 0), true},
          {"a fifth", 6, tcp4(41004, 53, SYN, 5000), false}}},
        {"host's socket, read, out of order",
         {{"another process's SYN first", 2, tcp4(41001, 53, SYN, 5000), true},
          {"host's SYN, its socket read", 3, tcp4(42000, 53, SYN, 1000), true, OverTcp::read_finds(42000)},
          {"host's query", 4, tcp4(42000, 53, ACK | PSH, 1001, query), true}}},
        {"host's socket, read once its connection was under way",
         {{"another process's SYN first", 2, tcp4(41001, 53, SYN, 5000), true},
          {"host's SYN", 3, tcp4(42001, 53, SYN, 1000), false},
          {"host's query", 4, tcp4(42001, 53, ACK | PSH, 1001, query), false},
          {"the answer, after a read of host's sockets", 1004, from_server(42001, ACK | PSH, 7001, refused), true,
           OverTcp::read_finds(42001)},
          {"host's FIN", 1005, tcp4(42001, 53, FIN | ACK, 1043), true},
          {"the other process's query of another name", 1006,
           tcp4(41001, 53, ACK | PSH, 5001, framed(other_name(0x31))), false}}},
    };
    OverTcp::run_each(scenarios);
}

// Before a lookup runs, and from another machine, port or server, no connection is its own; and
// once it has ended, none opens.
TEST_F(HeldLookup, OnlyTheHostsConnectionsToTheServerWhileTheLookupRunsAreTries) {
    Bytes truncated = ptr_reply(0x21, 0);
    truncated[2] |= 0x02;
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
    });
    release();
    check({
        {"the client's reset", tcp4(41005, 53, RST, 1001), true},
        {"a SYN to the server once the lookup has ended", tcp4(41007, 53, SYN, 3000), false},
        {"the lookup's ports opening anew", tcp4(41005, 53, SYN, 9000), false},
        {"whose query is counted", tcp4(41005, 53, ACK | PSH, 9001, framed(ptr(0x23))), false},
    });
}

// A connection is followed for a while after its last segment, not for good: 5 s once closed,
// two minutes while open.
TEST_F(HeldLookup, TheLookupsTcpConnectionsAreForgottenAfterTheirLastSegment) {
    Bytes truncated = ptr_reply(0x21, 0);
    truncated[2] |= 0x02;
    start();
    ASSERT_TRUE(feed(udp4(40000, 53, ptr(0x21)))->own_lookup);
    ASSERT_TRUE(feed(udp4(53, 40000, truncated, host_b, host_a))->own_lookup);
    ASSERT_TRUE(feed(tcp4(41000, 53, SYN, 1))->own_lookup);
    const auto reset = feed(tcp4(41000, 53, RST, 2));
    const auto open = feed(tcp4(41001, 53, SYN, 1));
    ASSERT_TRUE(open->own_lookup && reset->own_lookup);
    const auto later = [](std::int64_t ns, std::chrono::seconds memory) {
        return ns + std::chrono::nanoseconds(memory + std::chrono::milliseconds(1)).count();
    };
    EXPECT_FALSE(feed(tcp4(41000, 53, ACK, 2), later(reset->timestamp_ns, OwnLookupMarker::tcp_closed_memory))->own_lookup);
    const auto still = feed(tcp4(41001, 53, ACK, 2), later(open->timestamp_ns, OwnLookupMarker::tcp_closed_memory));
    EXPECT_TRUE(still->own_lookup);
    EXPECT_FALSE(feed(tcp4(41001, 53, ACK, 2), later(still->timestamp_ns, OwnLookupMarker::tcp_idle_memory))->own_lookup);
}
