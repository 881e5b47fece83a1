// A loopback HTTP(S) stub server for tests (tests/stubs/http_stub.py): started per test, killed
// when the object goes. Replies come from `set_routes` or the script's built-in paths; `requests`
// reads what it was sent, in order.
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
#include <filesystem>
#include <fstream>
#include <optional>
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scoped_env.hpp"

extern char** environ;

namespace lumacord::testing {

struct StubOptions {
    // Serve https with a CA made in the stub's directory (see `ca_file`) for these names.
    bool tls = false;
    std::string tls_names = "127.0.0.1,localhost";
    // Another stub in tests/stubs that takes the same --log and --routes and prints "PORT <n>".
    std::string script = "http_stub.py";
};

class HttpStub {
public:
    explicit HttpStub(StubOptions options = {}) : tls_(options.tls) {
        const std::string script = std::string(LUMACORD_FIXTURES) + "/../stubs/" + options.script;
        std::vector<std::string> args = {"/usr/bin/python3", script, "--log", log_path(), "--routes", routes_path()};
        if (options.tls) args.insert(args.end(), {"--tls-dir", dir_.path().string(), "--tls-names", options.tls_names});
        set_routes(nlohmann::json::object());

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Not the test's own stderr: a stub left behind by a crashed test would hold its pipe open.
        const std::string errors = (dir_.path() / "stderr.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the stub server");
        }
        // "PORT <n>\n"; making a CA and certificate can take a few seconds on a loaded machine.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (!line.starts_with("PORT ")) throw std::runtime_error("stub server did not start: " + line);
        port_ = std::stoi(line.substr(5));
    }
    ~HttpStub() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int port() const { return port_; }
    std::string base(const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
    }
    std::string url(const std::string& path) const { return base() + path; }
    std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

    // {"/path": {"status": 200, "body": "...", "headers": {...}, "delay": seconds}}; "*" for any path.
    void set_routes(const nlohmann::json& routes) const {
        const std::string tmp = routes_path() + ".tmp";
        std::ofstream(tmp) << routes.dump();
        std::filesystem::rename(tmp, routes_path());
    }

    // Each request: time (steady clock seconds), method, path, headers ([name, value]), body.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_discarded()) out.push_back(std::move(entry));
        }
        return out;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }

private:
    std::string log_path() const { return (dir_.path() / "requests.log").string(); }
    std::string routes_path() const { return (dir_.path() / "routes.json").string(); }

    bool tls_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A loopback port that was just free and has no listener: connecting to it is refused.
inline int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The header's value in a logged request, names compared case-insensitively; none when absent.
inline std::optional<std::string> logged_header(const nlohmann::json& request, const std::string& name) {
    for (const auto& pair : request["headers"]) {
        const std::string key = pair[0].get<std::string>();
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return pair[1].get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace lumacord::testing
