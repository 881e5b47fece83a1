// Conversations and capture times on a live capture in the lab's host namespace, compared with
// tshark on the same frames: a new connection on a reused port pair with a lower initial sequence
// number, and a spoofed reset from outside the window, each stay one stream with nothing marked
// resent; a transfer reordered and lossy on the way has only the segments over sequence seen
// before marked; the records' times are the times the kernel stamped on the frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../collectors/packets/frames.hpp"
#include "collectors/packets.hpp"
#include "collectors/packets/transport.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lumacord::collectors::packets;
using namespace frames;
namespace fs = std::filesystem;
using lumacord::testing::Child;
using lumacord::testing::collector_caught_up;
using lumacord::testing::read_text;
using lumacord::testing::is_catch_up_datagram;
using lumacord::testing::Lab;
using lumacord::testing::ReferenceCapture;
using lumacord::testing::TsharkResend;
using lumacord::testing::run_ok;
using lumacord::testing::send_frame;

Mac interface_mac(const std::string& iface) {
    std::istringstream text(read_text("/sys/class/net/" + iface + "/address"));
    Mac mac{};
    for (auto& byte : mac) {
        unsigned value = 0;
        char colon = 0;
        text >> std::hex >> value;
        text.get(colon);
        byte = static_cast<std::uint8_t>(value);
    }
    return mac;
}

// Sends whole Ethernet frames out of `iface`: every capture on the interface sees them, and
// nothing answers them (the addresses are nobody's).
void send_frames(const std::string& iface, const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) {
        ASSERT_TRUE(send_frame(iface, f));
        std::this_thread::sleep_for(2ms);
    }
}

// A TCP conversation between two addresses nobody in the lab holds, written segment by segment.
struct Conversation {
    V4 client;
    V4 server;
    unsigned client_port;
    unsigned server_port;
    Mac to;
    std::vector<Bytes> frames;

    void client_sends(unsigned flags, std::uint32_t seq, std::uint32_t ack, std::size_t length = 0) {
        frames.push_back(ethernet(0x0800, ipv4(6, tcp(client_port, server_port, flags, Bytes(length, 'c'), seq, ack), client, server),
                                  mac_a, to));
    }
    void server_sends(unsigned flags, std::uint32_t seq, std::uint32_t ack, std::size_t length = 0) {
        frames.push_back(ethernet(0x0800, ipv4(6, tcp(server_port, client_port, flags, Bytes(length, 's'), seq, ack), server, client),
                                  mac_a, to));
    }
};

// The collector's records but the catch-up datagrams.
std::vector<std::shared_ptr<const PacketRecord>> stored(const PacketCollector& collector) {
    const auto view = collector.packets();
    std::vector<std::shared_ptr<const PacketRecord>> records;
    std::copy_if(view.begin(), view.end(), std::back_inserter(records),
                 [](const auto& r) { return !is_catch_up_datagram(*r); });
    return records;
}

// The collector's filter: the test's, and the catch-up datagrams.
std::string with_catch_up(const std::string& filter) { return filter + " or udp port 9"; }

fs::path scratch_dir(const char* name) {
    std::string dir = std::string("/tmp/lumacord-") + name + "-XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    return dir;
}

// How much of a segment's sequence space earlier segments of its direction held.
enum class Seen { none, part, all };

// The sequence space one direction sent, as far as the capture showed it: disjoint ranges of
// offsets from its first sequence number seen.
class SentSpace {
public:
    // How much of [seq, seq + length) was held before; then it is held too.
    Seen add(std::uint32_t seq, std::uint32_t length) {
        if (!first_) first_ = seq;
        const std::uint64_t from = offset(seq), to = from + length;
        std::uint64_t held = 0, low = from, high = to;
        auto it = ranges_.upper_bound(from);
        if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
        while (it != ranges_.end() && it->first <= to) {
            if (it->second > from && it->first < to) held += std::min(to, it->second) - std::max(from, it->first);
            low = std::min(low, it->first);
            high = std::max(high, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(low, high);
        end_ = std::max(end_, high);
        return held == 0 ? Seen::none : held >= length ? Seen::all : Seen::part;
    }
    // The offset after the highest one sent.
    std::uint64_t end() const { return end_; }
    std::uint64_t offset(std::uint32_t seq) const { return first_ ? static_cast<std::uint32_t>(seq - *first_) : 0; }

private:
    std::optional<std::uint32_t> first_;
    std::map<std::uint64_t, std::uint64_t> ranges_;  // start to end
    std::uint64_t end_ = 0;
};

}  // namespace

// Measured before: every segment of a new connection on a reused port pair whose initial sequence
// number lay below the old connection's was marked [Retransmission] (103 of 103; tshark marked 1),
// an RST from outside the window split the conversation in two streams, and after one forged SYN
// or segment far from a live connection's sequence every later segment could be marked. A
// reconnect with a SYN within the silent old connection's data, answered by a SYN-ACK, had the
// SYN, the request and the data over the old sequence marked, and kept the old handshake.
TEST(StreamsLab, ReusedPortsAndForgedPacketsStayOneStreamWithNothingResent) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    const fs::path dir = scratch_dir("streams");
    const std::string filter = "tcp port 7001 or tcp port 7002 or tcp port 7004";
    const Mac to = interface_mac(lab.iface);
    constexpr V4 client{10, 77, 0, 50}, server{10, 77, 0, 60};

    // The old connection on 40000 → 7001 ends with FIN both ways and an RST at the client's next
    // sequence number; the new one starts far below it.
    Conversation reused{client, server, 40000, 7001, to, {}};
    constexpr std::uint32_t C0 = 3'000'000'000u, S0 = 2'000'000'000u, C1 = 1'000'000, S1 = 500'000;
    reused.client_sends(SYN, C0, 0);
    reused.server_sends(SYN | ACK, S0, C0 + 1);
    reused.client_sends(ACK, C0 + 1, S0 + 1);
    reused.client_sends(ACK | PSH, C0 + 1, S0 + 1, 100);
    reused.server_sends(ACK | PSH, S0 + 1, C0 + 101, 200);
    reused.client_sends(FIN | ACK, C0 + 101, S0 + 201);
    reused.server_sends(FIN | ACK, S0 + 201, C0 + 102);
    reused.client_sends(RST, C0 + 102, 0);
    reused.client_sends(SYN, C1, 0);
    reused.server_sends(SYN | ACK, S1, C1 + 1);
    reused.client_sends(ACK, C1 + 1, S1 + 1);
    for (std::uint32_t i = 0; i < 4; ++i) {
        reused.client_sends(ACK | PSH, C1 + 1 + i * 300, S1 + 1 + i * 500, 300);
        reused.server_sends(ACK | PSH, S1 + 1 + i * 500, C1 + 1 + (i + 1) * 300, 500);
    }
    // 40001 → 7002: a reset "from the server" far outside its sequence space, a SYN "from the
    // client" and a segment "from the server" far from theirs, and the conversation goes on as the
    // real peers would.
    Conversation spoofed{client, server, 40001, 7002, to, {}};
    constexpr std::uint32_t C = 70'000, S = 90'000;
    spoofed.client_sends(SYN, C, 0);
    spoofed.server_sends(SYN | ACK, S, C + 1);
    spoofed.client_sends(ACK, C + 1, S + 1);
    spoofed.client_sends(ACK | PSH, C + 1, S + 1, 50);
    spoofed.server_sends(ACK | PSH, S + 1, C + 51, 60);
    spoofed.server_sends(RST, S + 0x40000000, 0);
    spoofed.client_sends(SYN, C + 0x70000000, 0);
    spoofed.server_sends(ACK | PSH, S + 0x50000000, C + 51, 40);
    spoofed.client_sends(ACK | PSH, C + 51, S + 61, 50);
    spoofed.server_sends(ACK | PSH, S + 61, C + 101, 60);
    // 40002 → 7004: a connection goes silent, and the client reconnects from the same port with an
    // initial sequence number within what it sent before, answered from within what the server
    // sent before (stacks with a slow initial sequence clock, after a silent drop).
    Conversation reconnected{client, server, 40002, 7004, to, {}};
    constexpr std::uint32_t RC = 4'000'000, RS = 6'000'000;
    reconnected.client_sends(SYN, RC, 0);
    reconnected.server_sends(SYN | ACK, RS, RC + 1);
    reconnected.client_sends(ACK, RC + 1, RS + 1);
    for (std::uint32_t i = 0; i < 3; ++i) reconnected.client_sends(ACK | PSH, RC + 1 + i * 1000, RS + 1, 1000);
    for (std::uint32_t i = 0; i < 5; ++i) reconnected.server_sends(ACK | PSH, RS + 1 + i * 1000, RC + 3001, 1000);
    reconnected.client_sends(SYN, RC + 1000, 0);
    reconnected.server_sends(SYN | ACK, RS + 2000, RC + 1001);
    reconnected.client_sends(ACK, RC + 1001, RS + 2001);
    reconnected.client_sends(ACK | PSH, RC + 1001, RS + 2001, 500);
    for (std::uint32_t i = 0; i < 3; ++i) reconnected.server_sends(ACK | PSH, RS + 2001 + i * 1000, RC + 1501, 1000);

    PacketCollector collector(quiet_resolver());
    ReferenceCapture tshark(ReferenceCapture::Tool::tshark, lab.iface, dir, filter);
    ASSERT_EQ(tshark.failure(), "");
    collector.start_capture(lab.iface, with_catch_up(filter));
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    send_frames(lab.iface, reused.frames);
    send_frames(lab.iface, spoofed.frames);
    send_frames(lab.iface, reconnected.frames);
    const std::size_t total = reused.frames.size() + spoofed.frames.size() + reconnected.frames.size();
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    collector.stop_capture();
    ASSERT_TRUE(tshark.stop());

    const auto records = stored(collector);
    ASSERT_EQ(records.size(), total);
    std::map<std::uint16_t, std::set<std::uint32_t>> streams_by_port;
    std::vector<std::string> ours;
    for (const auto& r : records) {
        ASSERT_TRUE(r->stream);
        streams_by_port[std::min(*r->src_port, *r->dst_port)].insert(*r->stream);  // the server's
        if (r->retransmission) ours.push_back(r->info);
    }
    EXPECT_EQ(streams_by_port[7001].size(), 1u);
    EXPECT_EQ(streams_by_port[7002].size(), 1u);
    EXPECT_EQ(streams_by_port[7004].size(), 1u);
    EXPECT_EQ(ours, std::vector<std::string>{});
    // tshark, on the same frames, takes none of the reused pairs' for data sent again either.
    // (After the spoofed reset it takes the reset's sequence number for the server's next one, and
    // marks the server's next segment as resent or out of order by how soon it follows.)
    EXPECT_EQ(tshark.resends("tcp.port == 7001 || tcp.port == 7004"), std::vector<TsharkResend>{});
    EXPECT_EQ(tshark.fields("tcp", {"frame.number"}).size(), total);

    // The time of the SYN with this sequence number.
    const auto syn_at = [&records](std::uint32_t seq) -> std::optional<std::int64_t> {
        for (const auto& r : records)
            if (r->tcp_flags == SYN && r->info.find("Seq=" + std::to_string(seq) + " ") != std::string::npos)
                return r->timestamp_ns;
        return std::nullopt;
    };
    // The reused pair's handshake is the new connection's.
    const auto reused_stream = collector.stream(*streams_by_port[7001].begin());
    ASSERT_TRUE(reused_stream && reused_stream->handshake);
    EXPECT_EQ(reused_stream->handshake->syn_ns, syn_at(C1));
    EXPECT_TRUE(reused_stream->handshake->ack_ns);
    EXPECT_EQ(reused_stream->packet_count, reused.frames.size());
    // So is the reconnected pair's, as tshark has it.
    const auto reconnected_stream = collector.stream(*streams_by_port[7004].begin());
    ASSERT_TRUE(reconnected_stream && reconnected_stream->handshake);
    EXPECT_EQ(reconnected_stream->handshake->syn_ns, syn_at(RC + 1000));
    EXPECT_TRUE(reconnected_stream->handshake->ack_ns);
    const auto tshark_streams = tshark.fields("tcp.port == 7004 && tcp.flags.syn == 1 && tcp.flags.ack == 0",
                                              {"tcp.stream"});
    ASSERT_EQ(tshark_streams.size(), 2u);
    EXPECT_NE(tshark_streams[0], tshark_streams[1]) << "tshark takes the second SYN for a new connection";
    // The forged SYN opened no connection: the handshake is still the first SYN's.
    const auto spoofed_stream = collector.stream(*streams_by_port[7002].begin());
    ASSERT_TRUE(spoofed_stream && spoofed_stream->handshake);
    EXPECT_EQ(spoofed_stream->handshake->syn_ns, syn_at(C));
    fs::remove_all(dir);
}

// Measured before: records were timed when their block of up to 100 ms was read, 44-52 ms (median)
// and up to 103 ms after the kernel's time for the same frames.
TEST(StreamsLab, RecordTimesAreTheTimesTheKernelStamped) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    const fs::path dir = scratch_dir("times");
    const std::string filter = "icmp";
    PacketCollector collector(quiet_resolver());
    ReferenceCapture tshark(ReferenceCapture::Tool::tshark, lab.iface, dir, filter);
    ASSERT_EQ(tshark.failure(), "");
    collector.start_capture(lab.iface, with_catch_up(filter));
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    constexpr int pings = 20;
    // The host's echo reply is the last frame of each ping.
    run_ok(lab.in_peer({"ping", "-c", std::to_string(pings), "-i", "0.05", lab.host_ip}));
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    collector.stop_capture();
    ASSERT_TRUE(tshark.stop());

    // Frame by frame in capture order: tshark's epoch time, and ours.
    const auto theirs = tshark.fields("icmp", {"frame.time_epoch"});
    const auto records = stored(collector);
    ASSERT_EQ(records.size(), 2u * pings);
    ASSERT_EQ(records.size(), theirs.size());
    std::vector<double> differences_ms;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const double their_ns = std::stod(theirs[i]) * 1e9;
        differences_ms.push_back(std::abs(static_cast<double>(records[i]->timestamp_ns) - their_ns) / 1e6);
    }
    std::sort(differences_ms.begin(), differences_ms.end());
    // The same kernel stamp; tshark's text carries microseconds and a double's precision.
    EXPECT_LT(differences_ms[differences_ms.size() / 2], 1.0);
    EXPECT_LT(differences_ms.back(), 2.0);
    fs::remove_all(dir);
}

// Measured before: a transfer reordered on the way (a quarter of the segments at once, the rest
// 10 ms later) had segments that filled older holes marked as sent again, because only the newest
// hole of a direction was kept: of a 5 MB transfer, 2,185 of 7,170 marks were first sendings.
TEST(StreamsLab, ReorderedAndLostSegmentsAreMarkedOnlyOverSequenceSeen) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    const fs::path dir = scratch_dir("reorder");
    const std::string address = "10.77.0.200", port = "7003", filter = "tcp port 7003";

    // The peer reaches this address of the host through a link that reorders (tests/lab has no
    // netem), and loses one data segment in fifty before the capture sees it. At 2,000 packets a
    // second, far fewer holes are open at once than a direction keeps.
    run_ok({"ip", "addr", "replace", address + "/32", "dev", lab.iface});
    std::string mac = read_text("/sys/class/net/" + lab.iface + "/address");
    mac.erase(mac.find_last_not_of('\n') + 1);
    Child link(lab.in_peer({"python3", (fs::path(__FILE__).parent_path() / "reordering_link.py").string(), "tunr",
                            lab.iface, mac, "--reorder", "0.25", "--delay-ms", "10", "--drop", "0.02", "--rate",
                            "2000"}),
               {.stdin_pipe = true, .stdout_pipe = true});
    ASSERT_TRUE(link.ready());
    // The host answers over the lab's link, not the way the peer sends.
    run_ok(lab.in_peer({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0",
                        "net.ipv4.conf." + lab.iface + ".rp_filter=0"}));
    run_ok(lab.in_peer({"ip", "link", "set", "tunr", "up"}));
    run_ok(lab.in_peer({"ip", "route", "replace", address + "/32", "dev", "tunr", "src", lab.gateway}));
    Child sink({"python3", "-c",
                "import socket, sys\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); print('ready', flush=True)\n"
                "c, _ = s.accept()\n"
                "while c.recv(1 << 20): pass\n",
                address, port},
               {.stdout_pipe = true});
    ASSERT_TRUE(sink.ready());

    PacketCollector collector(quiet_resolver());
    ReferenceCapture tshark(ReferenceCapture::Tool::tshark, lab.iface, dir, filter);
    ASSERT_EQ(tshark.failure(), "");
    collector.start_capture(lab.iface, with_catch_up(filter));
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    // 1 MB, then the sender waits for the host's close.
    run_ok(lab.in_peer({"python3", "-c",
                        "import socket, sys\n"
                        "c = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
                        "c.sendall(bytes(1000000)); c.shutdown(socket.SHUT_WR); c.recv(1); c.close()\n",
                        address, port}),
           300s);
    link.send("drain\n");  // everything the peer sent has passed the link then
    ASSERT_TRUE(link.ready());
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    collector.stop_capture();
    ASSERT_TRUE(tshark.stop());

    // The segments the peer sent, which all passed the link, ours and tshark's: the same frames.
    const auto theirs = tshark.segments("tcp.dstport == " + port);
    std::vector<std::shared_ptr<const PacketRecord>> ours;
    for (const auto& r : stored(collector))
        if (r->dst_port == 7003) ours.push_back(r);
    ASSERT_EQ(ours.size(), theirs.size());
    SentSpace sent;
    std::size_t holes_filled = 0, sent_again = 0;
    std::vector<std::string> first_sendings_marked, sent_again_unmarked, marked_not_by_tshark;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const PacketRecord& r = *ours[i];
        const auto segment = tcp_segment(r.raw, r.raw.size());
        ASSERT_TRUE(segment);
        ASSERT_EQ(theirs[i].frame, (TsharkResend{std::to_string(r.raw.size()), r.src, std::to_string(segment->seq)}));
        const std::uint32_t length =
            segment->payload_length + ((segment->flags & SYN) ? 1 : 0) + ((segment->flags & FIN) ? 1 : 0);
        if (length == 0) continue;
        const bool below_end = sent.offset(segment->seq) < sent.end();
        const Seen seen = sent.add(segment->seq, length);
        if (seen == Seen::none && below_end) ++holes_filled;
        if (seen == Seen::all) ++sent_again;
        if (seen == Seen::none && r.retransmission) first_sendings_marked.push_back(r.info);
        if (seen == Seen::all && !r.retransmission) sent_again_unmarked.push_back(r.info);
        if (r.retransmission && !theirs[i].resent) marked_not_by_tshark.push_back(r.info);
    }
    ASSERT_GT(holes_filled, 0u) << "nothing came late";
    ASSERT_GT(sent_again, 0u) << "nothing was sent again";
    EXPECT_EQ(first_sendings_marked, std::vector<std::string>{});
    EXPECT_EQ(sent_again_unmarked, std::vector<std::string>{});
    // tshark takes a late first sending for a resend when it comes more than about 3 ms after the
    // segment before it; every segment we mark it takes for one too.
    EXPECT_EQ(marked_not_by_tshark, std::vector<std::string>{});
    fs::remove_all(dir);
}
