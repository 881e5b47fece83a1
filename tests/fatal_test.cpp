#include "fatal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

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
