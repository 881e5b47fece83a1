// The thread that every capture of a collector runs on, one capture after the other.
//
// One thread for the collector's life rather than one per capture: glibc hands a new thread
// whichever malloc arena is free at that moment, and the arena a capture built its records in
// keeps what they leave as fragments it never gives back. A capture that started on another
// arena each time left megabytes behind at every restart (30 restarts under 5,000 datagrams a
// second: 6 MB beyond an instance left alone; with glibc held to one arena, none), while a thread
// that stays keeps its arena, whose freed room the next capture takes again.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lumacord::collectors::packets {

class CaptureWorker {
public:
    CaptureWorker() = default;
    // Waits for the capture handed last to return, then ends the thread.
    ~CaptureWorker();
    CaptureWorker(const CaptureWorker&) = delete;
    CaptureWorker& operator=(const CaptureWorker&) = delete;

    // Runs `capture` on the worker thread (made at the first call) once the capture handed before
    // it has returned.
    void run(std::function<void()> capture);
    // Returns once the capture handed last, if any, has returned and let go of what it held.
    void wait();

private:
    void serve();

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> next_;  // handed, not yet started
    bool busy_ = false;           // a capture was handed and has not returned
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace lumacord::collectors::packets
