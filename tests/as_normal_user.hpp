// Runs a piece of a test as an unprivileged user: the suites run as root, whom permission bits do
// not stop, and some faults show only for a normal user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace lumacord::testing {

// Runs `work` as the user nobody in a forked child (no capabilities are left once a root process
// sets a non-zero user id) and gives what it reports, or why it could not run. Not root already:
// runs `work` here. A forked child, not the test program run again as nobody: that would depend
// on nobody reaching the program's path, which a checkout in a 0700 home denies.
inline std::string as_normal_user(const std::function<std::string()>& work) {
    if (::geteuid() != 0) return work();
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) report = "dropping privileges failed";
        else if (::setuid(0) == 0) report = "still able to become root";
        else report = work();
        const bool sent = ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (the child failed)";
    return report;
}

}  // namespace lumacord::testing
