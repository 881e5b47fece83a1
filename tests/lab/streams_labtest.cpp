// Conversations and capture times on a live capture in the lab's host namespace, compared with
// tshark on the same frames: a new connection on a reused port pair with a lower initial sequence
// number, and a spoofed reset from outside the window, each stay one stream with nothing marked
// resent; the records' times are the times the kernel stamped on the frames.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../collectors/packets/frames.hpp"
#include "collectors/command.hpp"
#include "collectors/packets.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lumacord::collectors::packets;
using namespace frames;
namespace fs = std::filesystem;
namespace command = lumacord::collectors::command;
using lumacord::testing::Child;
using lumacord::testing::Lab;
using lumacord::testing::run_ok;
using lumacord::testing::wait_until;

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Mac interface_mac(const std::string& iface) {
    std::istringstream text(file_text("/sys/class/net/" + iface + "/address"));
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

// Sends whole Ethernet frames out of `iface` through a packet socket: every capture on the
// interface sees them, and nothing answers them (the addresses are nobody's).
void send_frames(const std::string& iface, const std::vector<Bytes>& frames) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
    to.sll_halen = 6;
    for (const Bytes& f : frames) {
        ASSERT_EQ(::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(f.size()));
        std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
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

// tshark's reading of a capture file: one line of fields per frame that passes `filter`.
std::vector<std::string> tshark_fields(const fs::path& file, const std::string& filter,
                                       const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark", "-r", file.string(), "-n", "-Y", filter, "-T", "fields"};
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    argv.push_back("-E");
    argv.push_back("separator=/s");
    return command::split_lines(run_ok(argv).stdout_text);
}

class TsharkBeside {
public:
    TsharkBeside(const Lab& lab, const fs::path& dir, const std::string& filter)
        : file_(dir / "tshark.pcapng"),
          tshark_({"tshark", "-i", lab.iface, "-n", "-f", filter, "-w", file_.string()},
                  {.stderr_file = dir / "tshark.err", .stop_signal = SIGINT}) {
        EXPECT_TRUE(wait_until([&] { return file_text(dir / "tshark.err").find("Capturing on") != std::string::npos; },
                               10s));
    }
    // Stops tshark and gives its file.
    const fs::path& stop() {
        tshark_.stop();
        return file_;
    }

private:
    fs::path file_;
    Child tshark_;
};

std::vector<std::shared_ptr<const PacketRecord>> stored(const PacketCollector& collector) {
    const auto view = collector.packets();
    return {view.begin(), view.end()};
}

fs::path scratch_dir(const char* name) {
    std::string dir = std::string("/tmp/lumacord-") + name + "-XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    return dir;
}

}  // namespace

// Measured before: every segment of a new connection on a reused port pair whose initial sequence
// number lay below the old connection's was marked [Retransmission] (103 of 103; tshark marked 1),
// and an RST from outside the window split the conversation in two streams.
TEST(StreamsLab, ReusedPortsAndSpoofedResetsStayOneStreamWithNothingResent) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    const fs::path dir = scratch_dir("streams");
    const std::string filter = "tcp port 7001 or tcp port 7002";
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
    // 40001 → 7002: a reset "from the server" far outside its sequence space, and the conversation
    // goes on as the real server would.
    Conversation spoofed{client, server, 40001, 7002, to, {}};
    constexpr std::uint32_t C = 70'000, S = 90'000;
    spoofed.client_sends(SYN, C, 0);
    spoofed.server_sends(SYN | ACK, S, C + 1);
    spoofed.client_sends(ACK, C + 1, S + 1);
    spoofed.client_sends(ACK | PSH, C + 1, S + 1, 50);
    spoofed.server_sends(ACK | PSH, S + 1, C + 51, 60);
    spoofed.server_sends(RST, S + 0x40000000, 0);
    spoofed.client_sends(ACK | PSH, C + 51, S + 61, 50);
    spoofed.server_sends(ACK | PSH, S + 61, C + 101, 60);

    PacketCollector collector(quiet_resolver());
    TsharkBeside tshark(lab, dir, filter);
    collector.start_capture(lab.iface, filter);
    ASSERT_TRUE(wait_until([&] { return collector.capturing(); }, 5s));
    std::this_thread::sleep_for(300ms);
    send_frames(lab.iface, reused.frames);
    send_frames(lab.iface, spoofed.frames);
    const std::size_t total = reused.frames.size() + spoofed.frames.size();
    EXPECT_TRUE(wait_until([&] { return collector.packets().size() >= total; }, 5s));
    collector.stop_capture();
    const fs::path& file = tshark.stop();

    const auto records = stored(collector);
    ASSERT_EQ(records.size(), total);
    std::map<std::uint16_t, std::set<std::uint32_t>> streams_by_port;
    std::vector<std::string> ours;
    for (const auto& r : records) {
        ASSERT_TRUE(r->stream);
        streams_by_port[*r->dst_port == 7001 || *r->src_port == 7001 ? 7001 : 7002].insert(*r->stream);
        if (r->retransmission) ours.push_back(r->info);
    }
    EXPECT_EQ(streams_by_port[7001].size(), 1u);
    EXPECT_EQ(streams_by_port[7002].size(), 1u);
    EXPECT_EQ(ours, std::vector<std::string>{});
    // tshark, on the same frames, marks none of the reused pair's resent either. (After the
    // spoofed reset it takes the reset's sequence number for the server's next one, and marks
    // the server's next segment as resent or out of order by how soon it follows.)
    EXPECT_EQ(tshark_fields(file, "tcp.port == 7001 && tcp.analysis.retransmission", {"frame.number"}),
              std::vector<std::string>{});
    EXPECT_EQ(tshark_fields(file, "tcp", {"frame.number"}).size(), total);

    // The reused pair's handshake is the new connection's.
    const auto reused_stream = collector.stream(*streams_by_port[7001].begin());
    ASSERT_TRUE(reused_stream && reused_stream->handshake);
    const auto new_syn = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r->tcp_flags == SYN && r->info.find("Seq=" + std::to_string(C1)) != std::string::npos;
    });
    ASSERT_NE(new_syn, records.end());
    EXPECT_EQ(reused_stream->handshake->syn_ns, (*new_syn)->timestamp_ns);
    EXPECT_TRUE(reused_stream->handshake->ack_ns);
    EXPECT_EQ(reused_stream->packet_count, reused.frames.size());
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
    TsharkBeside tshark(lab, dir, filter);
    collector.start_capture(lab.iface, filter);
    ASSERT_TRUE(wait_until([&] { return collector.capturing(); }, 5s));
    std::this_thread::sleep_for(300ms);
    constexpr int pings = 20;
    run_ok(lab.in_peer({"ping", "-c", std::to_string(pings), "-i", "0.05", lab.host_ip}));
    EXPECT_TRUE(wait_until([&] { return collector.packets().size() >= 2 * pings; }, 5s));
    collector.stop_capture();
    const fs::path& file = tshark.stop();

    // Frame by frame in capture order: tshark's epoch time, and ours.
    const auto theirs = tshark_fields(file, "icmp", {"frame.time_epoch"});
    const auto records = stored(collector);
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
