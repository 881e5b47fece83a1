#include "fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace lumacord {

namespace {
std::atomic<void (*)()> g_restore{nullptr};
std::once_flag g_once;

void guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        fatal_stop(std::string("worker failed: ") + e.what());
    } catch (...) {
        fatal_stop("worker failed");
    }
}
}  // namespace

void set_fatal_cleanup(void (*restore)()) { g_restore.store(restore); }

void fatal_stop(std::string_view message) {
    // The first caller restores and exits; a second thread arriving meanwhile just waits to be ended.
    std::string text(message);
    std::call_once(g_once, [&] {
        if (auto restore = g_restore.load()) restore();
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    });
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void spawn_detached(std::function<void()> work) { spawn_joinable(std::move(work)).detach(); }

std::thread spawn_joinable(std::function<void()> work) {
    try {
        return std::thread([w = std::move(work)] { guarded(w); });
    } catch (const std::system_error&) {
        fatal_stop("failed to spawn thread");
    }
}

}  // namespace lumacord
