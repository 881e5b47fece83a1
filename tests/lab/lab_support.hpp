// What the lab tests share: the lab's names and addresses as tests/lab/run-in-lab hands them over
// in the environment, polling with a time limit, and commands run here or in the peer namespace.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/command.hpp"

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

// Polls `done` every `step` until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Runs a command that must succeed; a failure is a test failure, with the command's output.
inline collectors::command::CommandOutput run_ok(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto r = collectors::command::run(argv, {.timeout = timeout});
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    EXPECT_TRUE(r->success()) << argv[0] << ": " << r->stdout_text << r->stderr_text;
    return std::move(*r);
}

}  // namespace lumacord::testing
