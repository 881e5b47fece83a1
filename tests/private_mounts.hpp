// Small file systems for tests of full disks, mounted in a child's own mount namespace so the
// machine's mounts are never touched.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace lumacord::testing {

// Runs `body` in a child with a mount namespace of its own, so it can mount small file systems
// without touching the machine's; gives what the child reported, or none when that is not allowed.
inline std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report = "unavailable";
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            report = body();
        [[maybe_unused]] auto n = ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (report == "unavailable") return std::nullopt;
    return report;
}

}  // namespace lumacord::testing
