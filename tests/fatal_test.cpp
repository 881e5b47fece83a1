#include "fatal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <stdexcept>
#include <thread>

#include "tui/terminal.hpp"

namespace {

// Stands in for the terminal's restore: it must run before the error line is printed.
void restore_marker() {
    if (::write(2, "restored\n", 9) != 9) std::_Exit(3);
}

[[noreturn]] void wait_to_be_ended() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ASAN = true;
#else
constexpr bool ASAN = false;
#endif
#else
constexpr bool ASAN = false;
#endif

// Deep enough to run off the main thread's stack; the frame is kept by using it after the call.
int overflow_the_stack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: the stack runs out long before the count wraps
    return overflow_the_stack(depth + 1) + frame[0];
}

}  // namespace

TEST(FatalStopDeathTest, EscapingExceptionRestoresTheTerminalThenEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lumacord::set_fatal_cleanup(&restore_marker);
            lumacord::spawn_detached([] { throw std::runtime_error("boom"); });
            wait_to_be_ended();
        },
        ::testing::ExitedWithCode(1), "restored\nError: worker failed: boom\n");
}

// Leaves room for what is mapped now plus a little heap, not for a thread's 8 MiB stack, then
// starts a thread.
[[noreturn]] void spawn_without_room() {
    lumacord::set_fatal_cleanup(&restore_marker);
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    const rlimit as{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(4);
    lumacord::spawn_detached([] {});
    wait_to_be_ended();
}

TEST(FatalStopDeathTest, ThreadThatCannotBeCreatedRestoresTheTerminalThenEnds) {
    // The sanitizer runtime reserves far more address space than such a limit allows.
    if (ASAN) GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(spawn_without_room(), ::testing::ExitedWithCode(1), "restored\nError: failed to spawn thread\n");
}

// A crash while the terminal guard is active, in a child on a pseudo-terminal: what the child wrote
// to the terminal, the terminal's modes after it died, and how it died.
struct Crash {
    std::string output;
    termios modes{};
    int signal = 0;
};

Crash crash_on_a_pty(void (*crash)()) {
    Crash result;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        auto terminal = lumacord::tui::Terminal::open(0, 1);
        if (!terminal) std::_Exit(5);
        lumacord::set_fatal_cleanup(&lumacord::tui::Terminal::emergency_restore);
        lumacord::restore_on_crash();
        crash();
        std::_Exit(6);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child's side is closed
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    ::tcgetattr(master, &result.modes);
    ::close(master);
    return result;
}

// An exception that escapes a thread's function ends in std::terminate.
void throw_through_noexcept() {
    std::thread([] { throw std::runtime_error("escaped"); }).join();
}

TEST(RestoreOnCrash, EveryWayOutRestoresTheTerminalThenDiesOfTheSameSignal) {
    if (ASAN) GTEST_SKIP() << "the sanitizer runtime takes these signals for its own reports";
    struct Case {
        const char* name;
        void (*crash)();
        int signal;
    };
    const Case cases[] = {
        {"abort", [] { std::abort(); }, SIGABRT},
        {"terminate", [] { throw_through_noexcept(); }, SIGABRT},
        {"null write",
         [] {
             volatile int* nowhere = nullptr;
             *nowhere = 1;
         },
         SIGSEGV},
        {"stack overflow", [] { overflow_the_stack(1); }, SIGSEGV},
        {"trap", [] { __builtin_trap(); }, SIGILL},
        {"bus error", [] { ::raise(SIGBUS); }, SIGBUS},
        {"division", [] { ::raise(SIGFPE); }, SIGFPE},
    };
    const std::string enter(lumacord::tui::ENTER_SEQUENCE);
    const std::string restore(lumacord::tui::EMERGENCY_SEQUENCE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Crash crash = crash_on_a_pty(c.crash);
        EXPECT_EQ(crash.signal, c.signal);
        const auto entered = crash.output.find(enter);
        ASSERT_NE(entered, std::string::npos);
        EXPECT_NE(crash.output.find(restore, entered), std::string::npos) << crash.output;
        // Raw mode is off again: the shell gets its line editing and echo back.
        EXPECT_TRUE(crash.modes.c_lflag & ICANON);
        EXPECT_TRUE(crash.modes.c_lflag & ECHO);
    }
    // The library's message comes after the restore, on the normal screen.
    const Crash terminated = crash_on_a_pty([] { throw_through_noexcept(); });
    const auto restored = terminated.output.find(restore);
    const auto message = terminated.output.find("terminate called after throwing an instance of 'std::runtime_error'");
    ASSERT_NE(message, std::string::npos) << terminated.output;
    EXPECT_LT(restored, message);
}
