// What the lab tests share: the lab's names and addresses as tests/lab/run-in-lab hands them over
// in the environment, commands run here or in the peer namespace, background processes (servers,
// capture tools, the lab's helpers), the reference captures by tshark and tcpdump and how a test
// knows they and the packet collector have caught up, and read_text and wait_until
// (tests/scoped_env.hpp, tests/wait_until.hpp).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../collectors/packets/frames.hpp"
#include "../scoped_env.hpp"
#include "../wait_until.hpp"
#include "collectors/command.hpp"
#include "collectors/packets.hpp"

extern char** environ;

namespace lumacord::testing {

// An environment variable, empty when unset (the LUMACORD_LAB_* ones outside the lab).
inline std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct Lab {
    std::string peer_ns = env_or_empty("LUMACORD_LAB_PEER_NS");
    std::string iface = env_or_empty("LUMACORD_LAB_IFACE");
    std::string host_ip = env_or_empty("LUMACORD_LAB_HOST_IP");
    std::string gateway = env_or_empty("LUMACORD_LAB_GATEWAY");
    std::string gateway6 = env_or_empty("LUMACORD_LAB_GATEWAY6");

    // False when the test runs outside run-in-lab: lab tests skip then.
    bool inside() const { return !peer_ns.empty(); }

    // `argv` run inside the peer namespace.
    std::vector<std::string> in_peer(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", peer_ns});
        return argv;
    }
};

// Runs a command that must succeed; a failure is a test failure, with the command's output.
inline collectors::command::CommandOutput run_ok(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto r = collectors::command::run(argv, {.timeout = timeout});
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    EXPECT_TRUE(r->success()) << argv[0] << ": " << r->stdout_text << r->stderr_text;
    return std::move(*r);
}

inline sockaddr_in ipv4_socket_address(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// One UDP datagram to an IPv4 address; false when it could not be sent.
inline bool send_datagram(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = ipv4_socket_address(address, port);
    const bool ok = ::sendto(fd, "one", 3, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 3;
    ::close(fd);
    return ok;
}

// Where a background process's standard streams go; by default nowhere (/dev/null).
struct ChildIo {
    bool stdin_pipe = false;   // held open until the process is stopped (send() writes to it)
    bool stdout_pipe = false;  // read by ready()
    std::optional<std::filesystem::path> stdout_file{};  // truncated; used when there is no pipe
    bool inherit_stderr = false;
    std::optional<std::filesystem::path> stderr_file{};  // truncated, when stderr is not inherited
    int stop_signal = SIGTERM;
};

// A background process; stopped (its stdin closed, the stop signal sent, then awaited) by stop()
// or when the object goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const ChildIo& io) : Child(argv.at(0), argv, io) {}
    // `program` is looked up on PATH; argv[0] may name it differently.
    Child(const std::string& program, std::vector<std::string> argv, const ChildIo& io) : stop_signal_(io.stop_signal) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if ((io.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || (io.stdout_pipe && ::pipe2(out, O_CLOEXEC) != 0)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (io.stdin_pipe) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (io.stdout_pipe) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else if (io.stdout_file)
            posix_spawn_file_actions_addopen(&actions, 1, io.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (io.stderr_file)
            posix_spawn_file_actions_addopen(&actions, 2, io.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else if (!io.inherit_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (io.stdin_pipe) ::close(in[0]);
        if (io.stdout_pipe) ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        stop();
        if (stdout_ >= 0) ::close(stdout_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Gives the exit status as a shell would (128 + N after signal N; -1 when nothing was running).
    int stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        int status = -1;
        if (pid_ > 0) {
            ::kill(pid_, stop_signal_);
            int raw = 0;
            if (::waitpid(pid_, &raw, 0) == pid_) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        pid_ = -1;
        return status;
    }

    // True once the process has ended by itself (it is reaped then: stop() has nothing to wait for).
    bool exited() {
        int raw = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &raw, WNOHANG) != pid_) return pid_ <= 0;
        pid_ = -1;
        return true;
    }

    // True once the next line the process prints is `expected` ("ready": its sockets are open). A
    // line that never comes is a hang: the limit is far beyond a busy machine's start-up.
    bool ready(std::string_view expected = "ready", std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        char c;
        pollfd p{stdout_, POLLIN, 0};
        while (line.size() < 100) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 || ::read(stdout_, &c, 1) != 1)
                return false;
            if (c == '\n') return line == expected;
            line.push_back(c);
        }
        return false;
    }

    void send(const std::string& text) {
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    pid_t pid_ = -1;
    int stop_signal_;
    int stdin_ = -1;
    int stdout_ = -1;
};


// One whole Ethernet frame out of `iface` through a packet socket: every capture on the interface
// sees it, as it sees what the interface sends.
inline bool send_frame(const std::string& iface, const frames::Bytes& frame) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
    to.sll_halen = 6;
    const bool sent = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(frame.size());
    ::close(fd);
    return sent;
}

// Marker frames tell a test when a capture has seen everything sent before them: an interface
// hands frames to each capture in the order they pass, so a capture that shows a marker holds all
// that went before it. They are of the IEEE's local experimental EtherType, between addresses no
// one holds: no host answers them, the packet collector keeps no record of an EtherType it does
// not know, and no comparison with tshark looks at them. The marker's number is in its source
// address, which tshark and tcpdump print.
inline constexpr unsigned marker_ethertype = 0x88B5;
inline constexpr frames::Mac marker_destination{0x02, 0x6C, 0x64, 0, 0, 0};
inline constexpr std::string_view marker_source_prefix = "02:6c:63:";

inline bool send_marker(const std::string& iface, std::uint32_t number) {
    const frames::Mac source{0x02, 0x6C, 0x63, static_cast<std::uint8_t>(number >> 16),
                             static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    return send_frame(iface, frames::ethernet(marker_ethertype, frames::Bytes(46, 0), source, marker_destination));
}

// Numbers for markers and catch-up datagrams, never the same twice in one test program.
inline std::uint32_t next_marker_number() {
    static std::atomic<std::uint32_t> next{1};
    return next++ & 0xFFFFFF;
}

// A frame tshark takes for data sent again.
struct TsharkResend {
    std::string cap_len, src, seq_raw;
    bool operator==(const TsharkResend&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const TsharkResend& r) {
        return out << r.cap_len << " bytes from " << r.src << " at Seq=" << r.seq_raw;
    }
};

// A TCP frame as tshark reads it, and whether it takes it for data sent again.
struct TsharkSegment {
    TsharkResend frame;
    bool resent = false;
};

// The TCP frames of `file` passing `display_filter`, in capture order, each with whether tshark
// takes it for data sent again: its tcp.analysis.retransmission (tshark 4.0 sets it on spurious
// and fast retransmissions too; spurious ones are asked for besides), or its out_of_order where
// the frame's sequence space overlaps what an earlier frame of its direction held (out of order
// new data is no resend). Which of the two a resend gets depends on timing: one that follows its direction's
// previous segment within about 3 ms is "out of order" to tshark, and a busy machine bunches
// segments.
inline std::vector<TsharkSegment> tshark_segments(const std::filesystem::path& file, const std::string& display_filter) {
    const std::vector<std::string> asked = {"frame.cap_len",
                                            "ip.src",
                                            "ipv6.src",
                                            "tcp.srcport",
                                            "tcp.stream",
                                            "tcp.seq",
                                            "tcp.seq_raw",
                                            "tcp.len",
                                            "tcp.flags.syn",
                                            "tcp.flags.fin",
                                            "tcp.analysis.retransmission",
                                            "tcp.analysis.spurious_retransmission",
                                            "tcp.analysis.out_of_order"};
    std::vector<std::string> argv = {"tshark", "-r", file.string(), "-n", "-o", "tcp.analyze_sequence_numbers:TRUE",
                                     "-o", "tcp.relative_sequence_numbers:TRUE", "-Y", "tcp && (" + display_filter + ")",
                                     "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f"};
    for (const auto& f : asked) argv.insert(argv.end(), {"-e", f});
    const auto set = [](const std::string& flag) { return flag == "1" || flag == "True"; };
    // Per direction of each conversation, the sequence space seen so far (relative to tshark's
    // first sequence number of that direction).
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> seen;
    std::vector<TsharkSegment> out;
    for (const std::string& line : collectors::command::split_lines(run_ok(argv).stdout_text)) {
        std::vector<std::string> f;
        std::size_t start = 0;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const std::size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            start = tab == std::string::npos ? line.size() : tab + 1;
        }
        const std::string src = f[1].empty() ? f[2] : f[1];
        auto& space = seen[f[4] + " " + src + " " + f[3]];
        const std::uint64_t from = std::stoull(f[5]);
        const std::uint64_t to = from + std::stoull(f[7]) + set(f[8]) + set(f[9]);
        const bool overlaps =
            std::any_of(space.begin(), space.end(), [&](const auto& s) { return s.first < to && from < s.second; });
        if (from < to) space.emplace_back(from, to);
        out.push_back({{f[0], src, f[6]}, set(f[10]) || set(f[11]) || (set(f[12]) && overlaps)});
    }
    return out;
}

// Of those, the frames tshark takes for data sent again.
inline std::vector<TsharkResend> tshark_resends(const std::filesystem::path& file, const std::string& display_filter) {
    std::vector<TsharkResend> out;
    for (const TsharkSegment& s : tshark_segments(file, display_filter))
        if (s.resent) out.push_back(s.frame);
    return out;
}

// tshark or tcpdump capturing the lab's interface into a file, as the reference a test compares
// with. Neither says truly when it captures: tshark prints "Capturing on" before its dumpcap has
// opened the interface (measured: the first 100 ms and more of frames missed on a busy machine),
// and one stopped right after the traffic drops what it has not read yet (measured: 0, 13 and 21
// of 27 frames sent just before). So each prints a line per frame as it writes it (-l), and a
// marker frame is sent until it shows one: at the start (nothing of the test is sent before the
// constructor returns) and again before it is stopped.
class ReferenceCapture {
public:
    enum class Tool { tshark, tcpdump };

    // `filter` is a capture filter (empty: everything); markers are let through besides.
    ReferenceCapture(Tool tool, const std::string& iface, const std::filesystem::path& dir, const std::string& filter)
        : tool_(tool),
          iface_(iface),
          file_(dir / (tool == Tool::tshark ? "tshark.pcapng" : "tcpdump.pcap")),
          printed_(dir / (tool == Tool::tshark ? "tshark.out" : "tcpdump.out")),
          errors_(dir / (tool == Tool::tshark ? "tshark.err" : "tcpdump.err")),
          child_(command_line(tool, iface, file_.string(), filter),
                 {.stdout_file = printed_, .stderr_file = errors_, .stop_signal = SIGINT}) {
        // On a busy machine tshark alone takes seconds to start.
        if (!child_.running()) failure_ = "could not be started";
        else if (!caught_up(std::chrono::seconds(60))) failure_ = "never showed a marker frame";
        if (failure_.empty()) return;
        child_.stop();
        failure_ = fmt::format("{} {}; its errors: {}", name(), failure_, read_text(errors_));
    }
    ReferenceCapture(const ReferenceCapture&) = delete;
    ReferenceCapture& operator=(const ReferenceCapture&) = delete;

    // Empty once the tool captures; otherwise what went wrong.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& file() const { return file_; }

    // Sends markers until the tool has shown one sent by this call: every frame the interface
    // passed before the call is in its file then.
    bool caught_up(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const std::uint32_t first = next_marker_number();
        std::uint32_t sent = first;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !child_.exited()) {
            send_marker(iface_, sent);
            if (wait_until([&] { return shown_since(first); }, std::chrono::milliseconds(100))) return true;
            sent = next_marker_number();
        }
        return false;
    }

    // Waits until the tool has captured all that was sent so far, stops it (interrupted, both
    // finish their file) and checks that it ended well; only then is its file whole.
    ::testing::AssertionResult stop() {
        if (stopped_) return stopped_well_ ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << failure_;
        stopped_ = true;
        if (!failure_.empty()) return ::testing::AssertionFailure() << failure_;
        const bool caught = caught_up();
        const int status = child_.stop();
        if (!caught) failure_ = fmt::format("{} did not show the last marker", name());
        else if (status != 0)
            failure_ = fmt::format("{} ended with status {}: {}", name(), status, read_text(errors_));
        stopped_well_ = failure_.empty();
        if (!stopped_well_) return ::testing::AssertionFailure() << failure_;
        return ::testing::AssertionSuccess();
    }

    // tshark's reading of the file once the capture stopped well: a line of `fields` (separated
    // by spaces, first occurrences) per frame that passes `display_filter`, markers left out.
    std::vector<std::string> fields(const std::string& display_filter, const std::vector<std::string>& fields) const {
        return read({"-Y", without_markers(display_filter), "-T", "fields", "-E", "separator=/s", "-E", "occurrence=f"},
                    fields);
    }

    // tshark_resends() and tshark_segments() of the file once the capture stopped well.
    std::vector<TsharkResend> resends(const std::string& display_filter) const {
        if (!stopped_well()) return {};
        return tshark_resends(file_, without_markers(display_filter));
    }
    std::vector<TsharkSegment> segments(const std::string& display_filter) const {
        if (!stopped_well()) return {};
        return tshark_segments(file_, without_markers(display_filter));
    }

private:
    static std::vector<std::string> command_line(Tool tool, const std::string& iface, const std::string& file,
                                                 const std::string& filter) {
        const std::string with_markers =
            filter.empty() ? "" : fmt::format("({}) or ether proto {:#x}", filter, marker_ethertype);
        std::vector<std::string> argv;
        if (tool == Tool::tshark) {
            // -P prints each frame while -w writes it.
            argv = {"tshark", "-i", iface, "-n", "-l", "-P", "-w", file};
            if (!with_markers.empty()) argv.insert(argv.end(), {"-f", with_markers});
        } else {
            // As root, so it can write into the test's private directory.
            argv = {"tcpdump", "-i", iface, "-n", "-l", "-U", "--print", "-Z", "root", "-w", file};
            if (!with_markers.empty()) argv.push_back(with_markers);
        }
        return argv;
    }

    const char* name() const { return tool_ == Tool::tshark ? "tshark" : "tcpdump"; }

    static std::string without_markers(const std::string& display_filter) {
        return fmt::format("({}) && !(eth.type == {:#x})", display_filter, marker_ethertype);
    }

    bool stopped_well() const {
        if (!stopped_well_) ADD_FAILURE() << "the reference capture's file was read before it stopped well: " << failure_;
        return stopped_well_;
    }

    std::vector<std::string> read(std::vector<std::string> options, const std::vector<std::string>& fields) const {
        if (!stopped_well()) return {};
        std::vector<std::string> argv = {"tshark", "-r", file_.string(), "-n"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const auto& f : fields) argv.insert(argv.end(), {"-e", f});
        return collectors::command::split_lines(run_ok(argv).stdout_text);
    }

    // Whether a marker numbered `first` or later has been printed (numbers wrap at 2^24 only after
    // far more markers than a test sends).
    bool shown_since(std::uint32_t first) {
        const std::string text = read_text(printed_);
        for (std::size_t at = text.find(marker_source_prefix, scanned_); at != std::string::npos;
             at = text.find(marker_source_prefix, at + 1)) {
            const std::string digits = text.substr(at + marker_source_prefix.size(), 8);
            if (digits.size() < 8) break;
            const std::uint32_t number = static_cast<std::uint32_t>(
                std::stoul(digits.substr(0, 2) + digits.substr(3, 2) + digits.substr(6, 2), nullptr, 16));
            if (number >= first) return true;
        }
        // A line still being written may hold a marker's address in part.
        scanned_ = text.size() > 64 ? text.size() - 64 : 0;
        return false;
    }

    Tool tool_;
    std::string iface_;
    std::filesystem::path file_, printed_, errors_;
    Child child_;
    std::string failure_;
    std::size_t scanned_ = 0;
    bool stopped_ = false;
    bool stopped_well_ = false;
};

// Datagrams that tell when the packet collector has stored everything before them, as markers do
// for the reference captures (the collector keeps no record of a marker). From and to addresses
// of TEST-NET-1 that no one holds, to the discard port, so nothing answers them; the number is the
// source port. The collector's filter must let "udp port 9" through.
inline constexpr std::string_view catch_up_destination = "192.0.2.9";
inline constexpr std::uint16_t catch_up_port = 9;

inline bool is_catch_up_datagram(const collectors::packets::PacketRecord& r) {
    return r.dst == catch_up_destination && r.dst_port == catch_up_port;
}

inline bool send_catch_up_datagram(const std::string& iface, std::uint16_t number) {
    constexpr frames::V4 from{192, 0, 2, 8}, to{192, 0, 2, 9};
    return send_frame(iface, frames::ethernet(0x0800, frames::ipv4(17, frames::udp(number, catch_up_port, frames::text("catch up")), from, to),
                                              frames::mac_a, marker_destination));
}

// Sends catch-up datagrams until the collector has stored one sent by this call: its capture is
// open, and every frame the interface passed before the call is in its store.
inline ::testing::AssertionResult collector_caught_up(const collectors::packets::PacketCollector& collector,
                                                      const std::string& iface,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Numbers as source ports, 1024 and up; wrapping after 64,000 of them.
    const auto port_of = [](std::uint32_t number) { return static_cast<std::uint16_t>(1024 + number % 64000); };
    const std::uint32_t first = next_marker_number();
    std::vector<std::uint16_t> sent;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::uint32_t number = first; std::chrono::steady_clock::now() < deadline; number = next_marker_number()) {
        if (auto error = collector.capture_error()) return ::testing::AssertionFailure() << *error;
        sent.push_back(port_of(number));
        send_catch_up_datagram(iface, sent.back());
        const bool stored = wait_until(
            [&] {
                const auto view = collector.packets();
                return std::any_of(view.begin(), view.end(), [&](const auto& r) {
                    return is_catch_up_datagram(*r) && std::find(sent.begin(), sent.end(), *r->src_port) != sent.end();
                });
            },
            std::chrono::milliseconds(200), std::chrono::milliseconds(10));
        if (stored) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the collector stored none of " << sent.size() << " catch-up datagrams";
}

}  // namespace lumacord::testing
