// What the lab tests share: the lab's names and addresses as tests/lab/run-in-lab hands them over
// in the environment, commands run here or in the peer namespace, background processes (servers,
// capture tools, the lab's helpers), and wait_until (tests/wait_until.hpp).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../wait_until.hpp"
#include "collectors/command.hpp"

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

    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, stop_signal_);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // True once the process printed the line "ready" (its sockets are open) within ten seconds.
    bool ready() {
        std::string line;
        char c;
        pollfd p{stdout_, POLLIN, 0};
        while (line.size() < 100 && ::poll(&p, 1, 10000) == 1 && ::read(stdout_, &c, 1) == 1) {
            if (c == '\n') return line == "ready";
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

}  // namespace lumacord::testing
