// Live capture in the lab's host namespace (tests/lab/run-in-lab): known traffic from the peer is
// captured by the packet collector and by tshark at the same time and the two are compared frame
// by frame; the TCP conversation's handshake and byte counts; the store exported and read back by
// capinfos and tshark; a prompt stop on a quiet line; the error texts of a missing interface, a bad
// filter, an unprivileged user and an interface deleted under a running capture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectors/command.hpp"
#include "collectors/packets.hpp"
#include "collectors/packets/pcap.hpp"
#include "../as_normal_user.hpp"
#include "lab_support.hpp"
#include "ui/stats.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lumacord::collectors::packets;
namespace fs = std::filesystem;
namespace command = lumacord::collectors::command;
using Clock = std::chrono::steady_clock;
using lumacord::testing::Child;
using lumacord::testing::collector_caught_up;
using lumacord::testing::ipv4_socket_address;
using lumacord::testing::is_catch_up_datagram;
using lumacord::testing::Lab;
using lumacord::testing::ReferenceCapture;
using lumacord::testing::TsharkResend;
using lumacord::testing::run_ok;
using lumacord::testing::send_datagram;
using lumacord::testing::wait_until;

DnsResolver quiet_resolver() {
    return DnsResolver([](const std::string&) { return std::optional<std::string>(); });
}

// This namespace's TCP connections on `port` in TIME-WAIT; -1 when ss fails.
int time_wait_count(std::uint16_t port) {
    const auto r = command::run({"ss", "-Htn", "state", "time-wait", fmt::format("( sport = :{0} or dport = :{0} )", port)},
                                {.timeout = 10s});
    return r.ok() && r->success() ? static_cast<int>(command::split_lines(r->stdout_text).size()) : -1;
}

// Waits until one more connection on `port` than `before` is in TIME-WAIT here: the end that
// closed first has seen both FINs and sent the last ACK, so no frame of that conversation is still
// to come. (What the peer sends reaches the capture only after the peer's sender has returned, in
// the host's receive path.)
bool conversation_over(std::uint16_t port, int before) {
    return wait_until([&] { return time_wait_count(port) > before; }, 20s, 50ms);
}

// The sequence number an Info text shows ("... Seq=1234 Ack=...").
std::string shown_seq(const std::string& info) {
    const std::size_t at = info.find("Seq=");
    if (at == std::string::npos) return "";
    const std::size_t end = info.find(' ', at);
    return info.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

// A bound UDP port, so datagrams to it get no port-unreachable answers.
class UdpSink {
public:
    UdpSink(const std::string& address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = ipv4_socket_address(address, port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~UdpSink() { ::close(fd_); }
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Accepts one connection on the host's address, reads `expect` bytes, answers with `reply` bytes
// and closes.
class OneShotServer {
public:
    OneShotServer(const std::string& address, std::uint16_t port, std::size_t expect, std::size_t reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = ipv4_socket_address(address, port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 1) == 0;
        if (!ok_) return;
        thread_ = std::thread([this, expect, reply] {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::vector<char> buf(expect);
            std::size_t got = 0;
            while (got < expect) {
                const ssize_t n = ::read(c, buf.data() + got, expect - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            const std::string answer(reply, 'r');
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        });
    }
    ~OneShotServer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

// A capture that failed starts again at once, its error cleared, and captures.
void expect_restart(PacketCollector& collector, const std::string& iface) {
    collector.start_capture(iface, std::nullopt);
    EXPECT_TRUE(collector.capturing());
    EXPECT_FALSE(collector.capture_error());
    EXPECT_TRUE(collector_caught_up(collector, iface));
    EXPECT_TRUE(collector.capturing());
    collector.stop_capture();
}

}  // namespace

TEST(CaptureLab, KnownTrafficMatchesTsharkFrameByFrame) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";

    char dir_template[] = "/tmp/lumacord-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    const std::string filter = "icmp or udp port 9999 or tcp port 8765 or udp port 9";
    constexpr std::uint16_t tcp_port = 8765;
    constexpr std::size_t request_bytes = 1000, reply_bytes = 3000, pings = 5, datagrams = 20;

    PacketCollector collector(quiet_resolver());
    ReferenceCapture tshark(ReferenceCapture::Tool::tshark, lab.iface, dir, filter);
    ASSERT_EQ(tshark.failure(), "");
    collector.start_capture(lab.iface, filter);
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));

    // A second start while capturing changes nothing.
    collector.start_capture("nosuch0", std::nullopt);
    EXPECT_TRUE(collector.capturing());
    EXPECT_FALSE(collector.capture_error());

    {
        const int time_waits = time_wait_count(tcp_port);
        OneShotServer server(lab.host_ip, tcp_port, request_bytes, reply_bytes);
        UdpSink sink(lab.host_ip, 9999);
        ASSERT_TRUE(server.ok() && sink.ok());
        run_ok(lab.in_peer({"ping", "-c", std::to_string(pings), "-i", "0.05", lab.host_ip}));
        run_ok(lab.in_peer({"python3", "-c",
                            "import socket, sys\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "for i in range(int(sys.argv[2])): s.sendto(b'datagram %d' % i, (sys.argv[1], 9999))\n",
                            lab.host_ip, std::to_string(datagrams)}));
        run_ok(lab.in_peer({"python3", "-c",
                            "import socket, sys\n"
                            "c = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
                            "c.sendall(b'q' * int(sys.argv[3]))\n"
                            "while c.recv(65536): pass\n"
                            "c.close()\n",
                            lab.host_ip, std::to_string(tcp_port), std::to_string(request_bytes)}));
        // The server closed first: its last ACK ends the conversation.
        ASSERT_TRUE(conversation_over(tcp_port, time_waits));
    }
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    collector.stop_capture();
    EXPECT_FALSE(collector.capturing());
    ASSERT_TRUE(tshark.stop());

    // The store: capture order, numbers one apart.
    std::vector<std::shared_ptr<const PacketRecord>> stored;
    {
        const auto view = collector.packets();
        stored.assign(view.begin(), view.end());
    }
    ASSERT_FALSE(stored.empty());
    for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i]->number, stored[i - 1]->number + 1);

    std::vector<std::string> ours;
    std::size_t icmp = 0, udp = 0;
    for (const auto& r : stored) {
        if (is_catch_up_datagram(*r)) continue;
        ours.push_back(std::to_string(r->raw.size()) + " " + r->src + " " + r->dst);
        icmp += r->protocol == "ICMP";
        udp += r->dst_port == 9999;
    }
    EXPECT_EQ(icmp, 2 * pings);
    EXPECT_EQ(udp, datagrams);

    EXPECT_EQ(ours, tshark.fields("!(udp.port == 9)", {"frame.cap_len", "ip.src", "ip.dst"}));

    // The conversation: handshake timed, bytes counted per direction (the client is the peer).
    const auto streams = collector.all_streams();
    const PacketStream* conversation = nullptr;
    for (const auto& s : streams)
        if (!s.key.is_udp && (s.key.a_port == tcp_port || s.key.b_port == tcp_port)) conversation = &s;
    ASSERT_NE(conversation, nullptr);
    ASSERT_TRUE(conversation->handshake);
    ASSERT_TRUE(conversation->handshake->synack_ns && conversation->handshake->ack_ns);
    EXPECT_LE(conversation->handshake->syn_ns, *conversation->handshake->synack_ns);
    EXPECT_LE(*conversation->handshake->synack_ns, *conversation->handshake->ack_ns);
    const bool server_is_a = conversation->key.a_addr == lab.host_ip && conversation->key.a_port == tcp_port;
    EXPECT_EQ(server_is_a ? conversation->bytes_a_to_b : conversation->bytes_b_to_a, reply_bytes);
    EXPECT_EQ(server_is_a ? conversation->bytes_b_to_a : conversation->bytes_a_to_b, request_bytes);
    EXPECT_EQ(conversation->initiator, std::make_pair(lab.gateway, conversation->initiator->second));
    EXPECT_EQ(collector.stream(conversation->id)->packet_count, conversation->packet_count);
    EXPECT_FALSE(collector.stream(static_cast<std::uint32_t>(streams.size())));

    // Export: capinfos and tshark read the same count and bytes as the store holds.
    const fs::path exported = dir / "export.pcap";
    auto written = export_pcap(stored, exported.string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, stored.size());
    const std::size_t bytes = std::accumulate(stored.begin(), stored.end(), std::size_t{0},
                                              [](std::size_t n, const auto& r) { return n + r->raw.size(); });
    const auto info = run_ok({"capinfos", "-M", "-c", "-d", exported.string()});
    EXPECT_NE(info.stdout_text.find("Number of packets:   " + std::to_string(stored.size())), std::string::npos)
        << info.stdout_text;
    EXPECT_NE(info.stdout_text.find("Data size:           " + std::to_string(bytes) + " bytes"), std::string::npos)
        << info.stdout_text;
    const auto reread = run_ok({"tshark", "-r", exported.string(), "-n", "-T", "fields", "-e", "frame.number"});
    EXPECT_EQ(command::split_lines(reread.stdout_text).size(), stored.size());
    EXPECT_FALSE(export_pcap(stored, exported.string()));  // never overwritten

    // Clear: the store and the streams go, the numbers keep counting, ids start at 0 again.
    const std::uint64_t last = stored.back()->number;
    collector.clear();
    EXPECT_TRUE(collector.packets().empty());
    EXPECT_TRUE(collector.all_streams().empty());
    collector.start_capture(lab.iface, filter);
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    collector.stop_capture();
    {
        const auto view = collector.packets();
        ASSERT_FALSE(view.empty());
        EXPECT_EQ(view[0].number, last + 1);
        EXPECT_EQ(view[0].stream, 0u);
    }
    fs::remove_all(dir);
}

// Segments the peer never acknowledges (its route back to the host blackholed for a while) are
// resent; the records the stream tracker marks are the ones tshark takes for data sent again on
// the same frames, and RETRANS counts exactly those. A DNS name holding "retrans" adds nothing
// (measured: a query for okretrans.test read "1.4%, 2 of 144"). On a busy machine this once failed
// one run in three, 4 marked where tshark's retransmission flag counted 3: tshark calls a resend
// that follows its direction's previous segment within a few ms "out of order" (tshark_resends).
TEST(CaptureLab, RetransmissionsAsTsharkCountsThem) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";

    char dir_template[] = "/tmp/lumacord-retrans-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    constexpr std::uint16_t tcp_port = 8766;
    const std::string filter = "tcp port 8766 or udp port 53 or udp port 9";

    Child server(lab.in_peer({"python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind((sys.argv[1], int(sys.argv[2])))\n"
                              "s.listen(1)\n"
                              "print('ready', flush=True)\n"
                              "c, _ = s.accept()\n"
                              "while c.recv(65536): pass\n",
                              lab.gateway, std::to_string(tcp_port)}),
                 {.stdout_pipe = true});
    ASSERT_TRUE(server.ready());

    PacketCollector collector(quiet_resolver());
    ReferenceCapture tshark(ReferenceCapture::Tool::tshark, lab.iface, dir, filter);
    ASSERT_EQ(tshark.failure(), "");
    collector.start_capture(lab.iface, filter);
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));

    (void)command::run({"host", "-W", "1", "-t", "A", "okretrans.test", lab.gateway}, {.timeout = 5s});
    {
        const int time_waits = time_wait_count(tcp_port);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = ipv4_socket_address(lab.gateway, tcp_port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        const std::string chunk(500, 'd');
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), 500);
        // The first chunk is acknowledged before the way back closes.
        ASSERT_TRUE(wait_until([&] {
            int unacknowledged = -1;
            return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        }));
        const std::string host_route = lab.host_ip + "/32";
        run_ok(lab.in_peer({"ip", "route", "add", "blackhole", host_route}));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), 500);
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(1500ms);  // resent at 200 ms, then 400 and 800 ms later
        run_ok(lab.in_peer({"ip", "route", "del", "blackhole", host_route}));
        std::this_thread::sleep_for(1500ms);
        ::close(fd);
        // No resend can come after the host's last ACK.
        ASSERT_TRUE(conversation_over(tcp_port, time_waits));
    }
    ASSERT_TRUE(collector_caught_up(collector, lab.iface));
    collector.stop_capture();
    ASSERT_TRUE(tshark.stop());

    PacketStore stored;
    {
        const auto view = collector.packets();
        stored.assign(view.begin(), view.end());
    }
    std::vector<TsharkResend> ours;
    bool saw_query = false;
    for (const auto& r : stored) {
        if (r->retransmission) {
            ours.push_back({std::to_string(r->raw.size()), r->src, shown_seq(r->info)});
            EXPECT_TRUE(r->info.ends_with(" [Retransmission]")) << r->info;
        }
        if (r->info.find("okretrans.test") != std::string::npos) {
            saw_query = true;
            EXPECT_FALSE(r->retransmission);
        }
    }
    EXPECT_TRUE(saw_query);
    const auto theirs = tshark.resends(fmt::format("tcp.port == {}", tcp_port));
    ASSERT_FALSE(theirs.empty()) << "nothing was resent";
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(lumacord::ui::stats::packet_figures(stored, {}).retransmissions, theirs.size());
    fs::remove_all(dir);
}

// How soon the record comes and the stop returns is measured by bench/capture_rate.sh
// (CaptureRate.DISABLED_QuietLineLatency); here, that they come at all.
TEST(CaptureLab, QuietLineStopsAndStoresFewRecords) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    PacketCollector collector(quiet_resolver());
    for (int round = 0; round < 3; ++round) {
        // Only datagrams to port 9999 (and the catch-up ones) pass: the line is quiet for the capture.
        collector.start_capture(lab.iface, "udp port 9999 or udp port 9");
        ASSERT_TRUE(collector_caught_up(collector, lab.iface));
        ASSERT_TRUE(collector.capturing());

        // One datagram, far fewer than a batch: the batch is stored once the line is quiet.
        const auto before = collector.packets().size();
        ASSERT_TRUE(send_datagram(lab.gateway, 9999));
        EXPECT_TRUE(wait_until([&] { return collector.packets().size() > before; }, 30s));

        // A capture that stayed in its read on a quiet line would never see the stop.
        const auto start = Clock::now();
        collector.stop_capture();
        EXPECT_LT(Clock::now() - start, 30s);
        EXPECT_FALSE(collector.capturing());
        EXPECT_FALSE(collector.capture_error());
    }
}

TEST(CaptureLab, OpenAndFilterFailuresGiveTheirTexts) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    PacketCollector collector(quiet_resolver());
    auto failure_of = [&](std::string iface, std::optional<std::string> filter) {
        collector.start_capture(std::move(iface), std::move(filter));
        EXPECT_TRUE(wait_until([&] { return !collector.capturing(); }, 30s));
        return collector.capture_error().value_or("(no error)");
    };
    const std::string missing = failure_of("nosuch0", std::nullopt);
    EXPECT_EQ(missing.rfind("Capture failed: libpcap error: ", 0), 0u) << missing;
    const std::string bad_filter = failure_of(lab.iface, "port nonsense");
    EXPECT_EQ(bad_filter.rfind("BPF filter error: libpcap error: ", 0), 0u) << bad_filter;
    EXPECT_EQ(failure_of(lab.iface, std::string("udp\0port", 8)),
              "BPF filter error: invalid input string (internal null)");

    // A failed capture leaves the flag clear: the next start runs at once, and clears the error.
    expect_restart(collector, lab.iface);
}

// As nobody, the capture fails with the hint to run with sudo.
TEST(CaptureLab, UnprivilegedUserGetsTheSudoHint) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    ASSERT_EQ(::geteuid(), 0u) << "the lab runs as root";
    const std::string report = lumacord::testing::as_normal_user([&]() -> std::string {
        PacketCollector collector(quiet_resolver());
        collector.start_capture(lab.iface, std::nullopt);
        if (!wait_until([&] { return !collector.capturing(); }, 30s)) return "still capturing after 30 s";
        return collector.capture_error().value_or("(no error)");
    });
    EXPECT_EQ(report, "Permission denied — run with sudo");
}

TEST(CaptureLab, DeletingTheInterfaceEndsTheCaptureWithAnError) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    // A pair of its own, so the lab's interface stays for the other tests.
    run_ok({"ip", "link", "add", "capdel0", "type", "veth", "peer", "name", "capdel1"});
    run_ok({"ip", "link", "set", "capdel0", "up"});
    run_ok({"ip", "link", "set", "capdel1", "up"});

    PacketCollector collector(quiet_resolver());
    collector.start_capture("capdel0", std::nullopt);
    ASSERT_TRUE(collector_caught_up(collector, "capdel0"));
    ASSERT_TRUE(collector.capturing());

    run_ok({"ip", "link", "del", "capdel0"});
    EXPECT_TRUE(wait_until([&] { return !collector.capturing(); }, 30s));
    const auto error = collector.capture_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("Capture failed: libpcap error: ", 0), 0u) << *error;

    // A capture that died can be started again at once.
    expect_restart(collector, lab.iface);
}
