#include "collectors/command.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "user_file.hpp"

extern char** environ;

namespace lumacord::collectors::command {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("LC_ALL=") || kv.starts_with("LANG=") || kv.starts_with("LANGUAGE=")) continue;
        env.emplace_back(kv);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

// The running commands again, for a signal handler, which can take no lock and allocate nothing.
// A pid leaves its slot before its zombie is reaped, so a handler never signals a pid the system
// has given to another process. Commands beyond the slots are still ended by `end_all`.
std::array<std::atomic<pid_t>, 256> g_signal_slots{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from signal handlers");

void add_signal_slot(pid_t pid) {
    for (auto& slot : g_signal_slots) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void clear_signal_slot(pid_t pid) {
    for (auto& slot : g_signal_slots) {
        pid_t held = pid;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

// The commands started and not yet reaped. A pid stays here until its zombie is reaped under the
// lock, so `end_all` never signals a pid the system has given to another process.
struct Children {
    std::mutex mutex;
    std::set<pid_t> running;
    bool closing = false;
};

// Never destroyed: a pass thread may still be reaping its command while the program exits.
Children& children() {
    static Children* const registry = new Children;
    return *registry;
}

// Whether the child has ended, without reaping it. Blocks until it has when `block`.
bool has_ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

int reap(pid_t pid) {
    Children& registry = children();
    std::lock_guard lock(registry.mutex);
    int wstatus = 0;
    clear_signal_slot(pid);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    registry.running.erase(pid);
    return wstatus;
}

struct Package {
    std::string_view program;
    std::string_view package;
};

// Debian's package of each program lumacord runs.
constexpr Package PACKAGES[] = {
    {"ss", "iproute2"},       {"ip", "iproute2"},       {"ping", "iputils-ping"}, {"ps", "procps"},
    {"traceroute", "traceroute"}, {"host", "bind9-host"}, {"df", "coreutils"},      {"uname", "coreutils"},
    {"nproc", "coreutils"},   {"hostname", "hostname"},
};

}  // namespace

std::string not_found_text(std::string_view program) {
    for (const Package& p : PACKAGES)
        if (p.program == program) return fmt::format("{} not found (install {})", program, p.package);
    return fmt::format("{} not found", program);
}

void end_all(std::chrono::milliseconds grace) {
    Children& registry = children();
    auto all_ended = [&registry] {
        std::lock_guard lock(registry.mutex);
        for (pid_t pid : registry.running)
            if (!has_ended(pid, false)) return false;
        return true;
    };
    auto signal_running = [&registry](int sig) {
        std::lock_guard lock(registry.mutex);
        registry.closing = true;
        for (pid_t pid : registry.running)
            if (!has_ended(pid, false)) ::kill(pid, sig);
    };
    auto wait_until = [&all_ended](std::chrono::steady_clock::time_point until) {
        while (!all_ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const auto start = std::chrono::steady_clock::now();
    signal_running(SIGTERM);
    wait_until(start + grace);
    signal_running(SIGKILL);
    wait_until(start + grace + std::chrono::seconds(1));
}

namespace {

// The children `run` started, for started_here: a pid and its name alone could be another
// process's by the time its sockets are looked at, both together within two minutes are not. An
// ended child is known for as long as the sockets it let go of may still be listed.
class RecentChildren {
public:
    static constexpr std::size_t max_remembered = 4096;
    static constexpr auto remembered_after_end = tcp_listed_after_close;

    void started(pid_t pid, std::string_view program, bool watched) {
        std::string name(program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1));
        if (name.size() > 15) name.resize(15);
        std::lock_guard guard(lock_);
        forget_old(std::chrono::steady_clock::now());
        children_.push_back(Child{static_cast<std::uint32_t>(pid), std::move(name), watched, std::nullopt});
        if (children_.size() > max_remembered) children_.pop_front();
    }
    void ended(pid_t pid) {
        std::lock_guard guard(lock_);
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            if (it->pid != static_cast<std::uint32_t>(pid) || it->ended_at) continue;
            it->ended_at = std::chrono::steady_clock::now();
            return;
        }
    }
    bool contains(std::uint32_t pid, std::string_view name) {
        std::lock_guard guard(lock_);
        forget_old(std::chrono::steady_clock::now());
        return std::any_of(children_.begin(), children_.end(),
                           [&](const Child& c) { return c.pid == pid && c.name == name; });
    }
    // The name of a running child whose sockets are watched.
    std::optional<std::string> watched_name(pid_t pid) {
        std::lock_guard guard(lock_);
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            if (it->pid != static_cast<std::uint32_t>(pid) || it->ended_at) continue;
            if (it->watched) return it->name;
            break;
        }
        return std::nullopt;
    }

private:
    struct Child {
        std::uint32_t pid;
        std::string name;
        bool watched;
        std::optional<std::chrono::steady_clock::time_point> ended_at;
    };
    void forget_old(std::chrono::steady_clock::time_point now) {
        std::erase_if(children_, [&](const Child& c) { return c.ended_at && now - *c.ended_at > remembered_after_end; });
    }

    std::mutex lock_;
    std::deque<Child> children_;
};

RecentChildren& recent_children() {
    static RecentChildren* const all = new RecentChildren;  // never destroyed, as `children`
    return *all;
}

}  // namespace

void terminate_all_from_signal_handler() {
    for (auto& slot : g_signal_slots)
        if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGTERM);
}

bool started_here(std::uint32_t pid, std::string_view process_name) {
    return recent_children().contains(pid, process_name);
}

std::vector<ChildSocket> child_sockets() {
    std::vector<ChildSocket> held;
    Children& registry = children();
    // Held throughout: no child is reaped meanwhile, so every pid in the list is still the child's.
    std::lock_guard lock(registry.mutex);
    for (const pid_t pid : registry.running) {
        const auto name = recent_children().watched_name(pid);
        if (!name) continue;
        const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd.fd < 0) continue;
        for (auto& socket : read_sockets(static_cast<std::uint32_t>(pid), pidfd.fd, *name))
            held.push_back(std::move(socket));
    }
    return held;
}

Result<CommandOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty() || argv[0].empty()) return fail("empty command");

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    // Ours are close-on-exec, but a library's (libpcap's capture socket, libcurl's) may not be.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with default signal dispositions and an empty mask, whatever the caller set
    // (lumacord ignores SIGPIPE; ping and traceroute must not inherit that).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage = child_environment();
    std::vector<char*> env;
    for (auto& e : env_storage) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    bool closing = false;
    {
        // Started and registered in one step: `end_all` sees every command that runs.
        Children& registry = children();
        std::lock_guard lock(registry.mutex);
        closing = registry.closing;
        if (!closing) rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
        if (!closing && rc == 0) {
            registry.running.insert(pid);
            add_signal_slot(pid);
            // Named before anyone can look at the running children (`child_sockets`).
            recent_children().started(pid, argv[0], options.watch_sockets);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (closing) return fail(fmt::format("{}: not started, quitting", argv[0]));
    if (rc == ENOENT) return fail(not_found_text(argv[0]));
    if (rc != 0) return fail(fmt::format("{}: {}", argv[0], std::strerror(rc)));
    out_w.reset();
    err_w.reset();

    // Readable once the command has ended. Its output is taken then, whether or not the pipes have
    // closed: a child it left behind (a daemon, `cmd &`) may hold them open for as long as it runs.
    // (glibc 2.36's pidfd_open lacks C linkage in C++: the system call is made directly.)
    Fd ended_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (Fd* end : {&out_r, &err_r}) ::fcntl(end->fd, F_SETFL, ::fcntl(end->fd, F_GETFL) | O_NONBLOCK);

    std::string raw_out, raw_err;
    bool timed_out = false;
    auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                    : std::nullopt;
    char buf[65536];
    Fd* ends[2] = {&out_r, &err_r};
    std::string* sinks[2] = {&raw_out, &raw_err};
    auto keep = [&](int i, std::size_t got) {
        std::size_t room = options.max_output > sinks[i]->size() ? options.max_output - sinks[i]->size() : 0;
        sinks[i]->append(buf, std::min(room, got));
    };
    // The child is reaped only here, so its pid and pidfd stay its own while they are read.
    const auto watched_name = ended_fd.fd >= 0 ? recent_children().watched_name(pid) : std::nullopt;
    auto next_watch = std::chrono::steady_clock::now();
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {ended_fd.fd, POLLIN, 0}};
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                ::kill(pid, SIGKILL);
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        // Without a pidfd (an old kernel) the end is looked for every 50 ms.
        if (ended_fd.fd < 0) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
        const auto now = std::chrono::steady_clock::now();
        const auto wait_until = [&](std::chrono::steady_clock::time_point at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
            const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        };
        if (watched_name) {
            if (now >= next_watch) {
                (void)read_sockets(static_cast<std::uint32_t>(pid), ended_fd.fd, *watched_name);
                next_watch = now + SOCKET_WATCH_EVERY;
            }
            wait_until(next_watch);
        }
        int n = ::poll(fds, 3, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i]->fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(ends[i]->fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                ends[i]->reset();
                continue;
            }
            keep(i, static_cast<std::size_t>(got));
        }
        const bool ended = ended_fd.fd >= 0 ? fds[2].revents != 0 : has_ended(pid, false);
        if (!ended) continue;
        // Everything the command wrote is in the pipes by now: take what they hold and no more,
        // since whatever keeps them open may go on writing.
        for (int i = 0; i < 2; ++i) {
            if (ends[i]->fd < 0) continue;
            int pending = 0;
            if (::ioctl(ends[i]->fd, FIONREAD, &pending) != 0) pending = 0;
            while (pending > 0) {
                ssize_t got = ::read(ends[i]->fd, buf, std::min(sizeof buf, static_cast<std::size_t>(pending)));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                keep(i, static_cast<std::size_t>(got));
                pending -= static_cast<int>(got);
            }
            ends[i]->reset();
        }
    }

    // A command can close its output and still run (a daemon, a child it left behind): the
    // time-out holds until it has ended, not just until its output has.
    while (deadline && !timed_out && !has_ended(pid, false)) {
        if (std::chrono::steady_clock::now() >= *deadline) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    has_ended(pid, true);
    remembered_sockets().ended(static_cast<std::uint32_t>(pid), std::chrono::steady_clock::now());
    const int wstatus = reap(pid);
    recent_children().ended(pid);
    CommandOutput result;
    result.timed_out = timed_out;
    if (WIFEXITED(wstatus)) result.exit_code = WEXITSTATUS(wstatus);
    result.stdout_text = decode_utf8_lossy(raw_out);
    result.stdout_bytes = std::move(raw_out);
    result.stderr_text = decode_utf8_lossy(raw_err);
    return result;
}

std::vector<std::string> CommandOutput::stdout_lines() const { return split_lines(stdout_text); }

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// A decimal number with an optional sign ("+3", "-0.5", "12.5", "1e3", "inf"), nothing else.
std::optional<double> parse_f64(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> rtt_figure(std::optional<double> ms) {
    constexpr double one_hour_ms = 3'600'000.0;
    if (!ms || !std::isfinite(*ms) || *ms < 0.0 || *ms > one_hour_ms) return std::nullopt;
    return ms;
}

namespace {
bool is_zone_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
}  // namespace

std::optional<std::string> address_argument(std::string_view text) {
    if (text.empty() || text.size() > 128) return std::nullopt;
    char out[INET6_ADDRSTRLEN] = {};
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, std::string(text).c_str(), bytes) == 1) return ::inet_ntop(AF_INET, bytes, out, sizeof out);
    std::string_view address = text, zone;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), is_zone_char)) return std::nullopt;
        address = text.substr(0, percent);
    }
    if (::inet_pton(AF_INET6, std::string(address).c_str(), bytes) != 1) return std::nullopt;
    std::string written = ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    if (!zone.empty()) written += "%" + std::string(zone);
    return written;
}

std::optional<double> loss_figure(double percent) {
    if (!std::isfinite(percent) || percent < 0.0 || percent > 100.0) return std::nullopt;
    return percent;
}

std::optional<double> cpu_figure(double percent, unsigned cores) {
    if (!std::isfinite(percent) || percent < 0.0 || percent > 100.0 * std::max(cores, 1u)) return std::nullopt;
    return percent;
}

unsigned host_cores() {
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    return configured > 0 ? static_cast<unsigned>(configured) : 1u;
}

std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; min = 0x80; }
        else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; min = 0x800; }
        else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; min = 0x10000; }
        // The longest valid prefix is one replacement, as the WHATWG decoder and Rust do.
        std::size_t k = 1;
        std::uint32_t cp = len ? (b0 & (0xFF >> (len + 1))) : 0;
        bool valid = len != 0;
        for (; valid && k < len; ++k) {
            if (i + k >= s.size()) { valid = false; break; }
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) { valid = false; break; }
            cp = (cp << 6) | (b & 0x3F);
            // Reject overlong forms, surrogates and values past U+10FFFF as early as their second byte.
            if (k == 1) {
                if ((len == 3 && b0 == 0xE0 && b < 0xA0) || (len == 3 && b0 == 0xED && b > 0x9F) ||
                    (len == 4 && b0 == 0xF0 && b < 0x90) || (len == 4 && b0 == 0xF4 && b > 0x8F)) {
                    valid = false;
                    break;
                }
            }
        }
        if (valid && cp >= min) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

bool is_utf8(std::string_view bytes) { return decode_utf8_lossy(bytes) == bytes; }

namespace {
std::optional<std::string> read_as(const std::string& path, std::size_t max_bytes, FileKind kind) {
    auto read = read_whole_file(path, max_bytes, kind);
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    return std::nullopt;
}
}  // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes) {
    return read_as(path, max_bytes, FileKind::Regular);
}

std::optional<std::string> read_kernel_file(const std::string& path, std::size_t max_bytes) {
    return read_as(path, max_bytes, FileKind::KernelAttribute);
}

}  // namespace lumacord::collectors::command
