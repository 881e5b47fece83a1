// The run loop's event source: one reader thread turns terminal input into events as they come,
// and reports a tick once per interval whatever the input.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "tui/input.hpp"

namespace lumacord {

// An unbounded channel. Senders never block; the receiver learns when every sender is gone.
template <class T>
class ChannelState {
public:
    // False when the receiver is gone; the value is dropped then.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // The next value; none once the queue is empty and no sender is left.
    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // The next value when one is queued, without waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }
    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        ready_.notify_all();
    }
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    int senders_ = 0;
    bool receiver_alive_ = true;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (state_) state_->drop_sender();
    }
    bool send(T value) const { return state_->send(std::move(value)); }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (state_) state_->drop_receiver();
    }
    std::optional<T> recv() const { return state_->recv(); }
    std::optional<T> try_recv() const { return state_->try_recv(); }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

struct Event {
    using Key = tui::KeyEvent;      // presses only
    using Mouse = tui::MouseEvent;  // every kind: press, release, drag, move, wheel
    struct Tick {
        constexpr bool operator==(const Tick&) const = default;
    };

    std::variant<Key, Mouse, Tick> value;
    bool operator==(const Event&) const = default;
};

class EventHandler {
public:
    // Starts the detached reader thread on `input_fd`, ticking every `tick_ms` (the caller bounds
    // it). A thread that cannot be started is a fatal stop. Once `wake_fd` (when not -1) becomes
    // readable the reader sends one last tick and ends: the program is stopping.
    explicit EventHandler(std::uint64_t tick_ms, int input_fd = 0, int wake_fd = -1);

    // Blocks for the next event; none once the reader has ended (the terminal's input closed).
    std::optional<Event> next() { return receiver_.recv(); }
    // The next event when one is already queued; none otherwise (never waits).
    std::optional<Event> try_next() { return receiver_.try_recv(); }

private:
    Receiver<Event> receiver_;
    explicit EventHandler(std::pair<Sender<Event>, Receiver<Event>> channel, std::uint64_t tick_ms, int input_fd,
                          int wake_fd);
};

// The reader thread's body: runs until a send fails (the handler is gone), the input has ended
// for good (end of file, or an error other than an interruption, as after a hang-up) or the
// reader's wake descriptor is readable.
void read_terminal_events(tui::InputReader& reader, std::chrono::milliseconds interval, const Sender<Event>& events);

}  // namespace lumacord
