// A stand-in for a system command: a script that logs its arguments, waits a while, prints a
// canned output and exits with the given status. PATH holds only its directory while it lives,
// so removing the script makes the command missing.
#pragma once

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../scoped_env.hpp"
#include "../wait_until.hpp"

namespace lumacord::testing {

class FakeCommand {
public:
    FakeCommand(const std::string& name, const std::string& output,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0), int exit_status = 0)
        : script_(dir_.path() / name) {
        write_text(dir_.path() / "output", output);
        write_text(script_, fmt::format("#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                                        "echo \"$*\" >> '{0}/calls'\nsleep {1}\ncat '{0}/output'\nexit {2}\n",
                                        dir_.path().string(), static_cast<double>(delay.count()) / 1000.0,
                                        exit_status));
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        env_.set("PATH", dir_.path().string());
    }

    // One entry per run: its arguments joined by blanks.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir_.path() / "calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    void remove() { std::filesystem::remove(script_); }

private:
    TempDir dir_;
    std::filesystem::path script_;
    ScopedEnv env_;
};

}  // namespace lumacord::testing
