// The capture thread. The handle is non-blocking and the thread waits on its descriptor with poll:
// on Linux a blocking read does not come back after the 100 ms read time-out while the line is
// quiet, so a stop request would never be seen and a half-full batch would never be stored.
#include "collectors/packets/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pcap/pcap.h>

#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "collectors/packets/frame.hpp"
#include "collectors/packets/transport.hpp"

namespace lumacord::collectors::packets {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int snapshot_length = 65535;
constexpr int read_timeout_ms = 100;
constexpr auto batch_max_age = std::chrono::milliseconds(read_timeout_ms);
// How often the kernel's drop count is read while packets come; idle waits read it as well.
constexpr auto losses_every = std::chrono::seconds(1);
constexpr unsigned clock_every_packets = 1024;

struct PcapCloser {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
using Handle = std::unique_ptr<pcap_t, PcapCloser>;

std::string libpcap_error(std::string_view message) { return fmt::format("libpcap error: {}", message); }

// The handle's last error, or libpcap's name of the status when it left none (some warnings).
std::string handle_error(pcap_t* p, int status) {
    std::string text = pcap_geterr(p);
    if (text.empty()) text = pcap_statustostr(status);
    return libpcap_error(text);
}

constexpr std::string_view internal_null = "invalid input string (internal null)";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct Opened {
    Handle handle;
    int status = 0;
    std::string error;
};

Opened open_interface(const std::string& name, bool promiscuous) {
    if (has_nul(name)) return {nullptr, PCAP_ERROR, std::string(internal_null)};
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    Handle h(pcap_create(name.c_str(), errbuf));
    if (!h) return {nullptr, PCAP_ERROR, libpcap_error(errbuf)};
    int status = pcap_set_promisc(h.get(), promiscuous ? 1 : 0);
    if (status == 0) status = pcap_set_snaplen(h.get(), snapshot_length);
    if (status == 0) status = pcap_set_timeout(h.get(), read_timeout_ms);
    // Nanosecond time stamps where the platform has them; microseconds otherwise (not an error).
    if (status == 0) (void)pcap_set_tstamp_precision(h.get(), PCAP_TSTAMP_PRECISION_NANO);
    // Warnings count as failures too: the second attempt runs without promiscuous mode.
    if (status == 0) status = pcap_activate(h.get());
    if (status != 0) return {nullptr, status, handle_error(h.get(), status)};
    // libpcap opens its socket without close-on-exec; a command started later must not hold it.
    if (const int fd = pcap_get_selectable_fd(h.get()); fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return {std::move(h), 0, {}};
}

// The filter's error text, or none once it is installed.
std::optional<std::string> install_filter(pcap_t* p, const std::string& filter) {
    if (has_nul(filter)) return std::string(internal_null);
    bpf_program program{};
    if (pcap_compile(p, &program, filter.c_str(), 1, 0) != 0) return handle_error(p, PCAP_ERROR);
    const int status = pcap_setfilter(p, &program);
    pcap_freecode(&program);
    if (status != 0) return handle_error(p, status);
    return std::nullopt;
}

void store_error(CaptureErrorSlot& slot, std::string message) {
    std::lock_guard guard(slot.lock);
    slot.text = std::move(message);
}

// Clears the capturing flag as the thread's very last step, whichever way it leaves, so a capture
// that died can be started again; nothing of this thread touches the flag after it.
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
};

// The capture time libpcap reports for a frame, in epoch nanoseconds.
std::int64_t frame_time_ns(const pcap_pkthdr& header, bool nanoseconds) {
    const std::int64_t fraction = header.ts.tv_usec;
    return static_cast<std::int64_t>(header.ts.tv_sec) * 1'000'000'000 + (nanoseconds ? fraction : fraction * 1000);
}

// Records wait in the batch until it holds batch_size of them, or until the oldest has waited one
// read time-out: a quiet line still shows its packets promptly, a busy one locks the store
// rarely. A batch holds records of one stream table only: those tracked before a clear go.
//
// The records that leave the store are let go one per record captured, not a batch at a time:
// each free then lands in the allocator's per-thread cache, which the next record's allocations
// take back at once. Freed 64 at a time they overflowed that cache, and the allocator's slower
// bins were a fifth of a busy capture's cost.
class Batcher {
public:
    explicit Batcher(SharedPacketStore& store) : store_(store) {
        batch_.reserve(PacketCollector::batch_size);
        leaving_.reserve(PacketCollector::batch_size);
    }

    void add(CapturedPacket captured) {
        if (!leaving_.empty()) leaving_.pop_back();
        if (!captured.record) return;
        if (captured.clears != clears_) {
            batch_.clear();
            clears_ = captured.clears;
        }
        if (batch_.empty()) oldest_ = Clock::now();
        batch_.push_back(std::move(captured.record));
        if (batch_.size() >= PacketCollector::batch_size) flush();
    }
    void flush() {
        if (batch_.empty()) return;
        flush_batch(store_, batch_, clears_, &leaving_);
        // Big records push many small ones out of the store at once: beyond a batch's worth they
        // would only wait here, holding their memory.
        if (leaving_.size() > PacketCollector::batch_size) leaving_.resize(PacketCollector::batch_size);
    }
    // On a quiet line nothing comes to take the freed memory back: let everything go.
    void let_go() { leaving_.clear(); }
    void flush_if_due() {
        if (!batch_.empty() && Clock::now() - oldest_ >= batch_max_age) flush();
    }
    // How long a wait may last before the batch falls due.
    int wait_ms() const {
        if (batch_.empty()) return read_timeout_ms;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(batch_max_age - (Clock::now() - oldest_));
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    SharedPacketStore& store_;
    Batch batch_;
    Batch leaving_;  // records the store let go, freed one per record captured
    std::uint64_t clears_ = 0;
    Clock::time_point oldest_;
};

// Reads libpcap's count of packets the kernel dropped into the shared losses, about once a second.
class LossReader {
public:
    LossReader(pcap_t* p, CaptureLosses& losses) : p_(p), losses_(losses), base_(losses.total.load()) {
        losses_.at_capture_start.store(base_);
    }
    ~LossReader() { read(); }
    LossReader(const LossReader&) = delete;
    LossReader& operator=(const LossReader&) = delete;

    // Called for every packet and every idle wait; reads the clock only now and then.
    void read_if_due(bool idle) {
        if (!idle && ++packets_ % clock_every_packets != 0) return;
        const auto now = Clock::now();
        if (now - last_ < losses_every) return;
        last_ = now;
        read();
    }

private:
    void read() {
        pcap_stat stats{};
        if (pcap_stats(p_, &stats) == 0) losses_.total.store(base_ + stats.ps_drop);
    }

    pcap_t* p_;
    CaptureLosses& losses_;
    std::uint64_t base_;
    Clock::time_point last_ = Clock::now();
    unsigned packets_ = 0;
};

// The read loop; gives the error text when a read failed, none after a stop.
std::optional<std::string> read_packets(pcap_t* p, int fd, const CaptureShared& shared, const DnsResolver& dns) {
    const bool nanoseconds = pcap_get_tstamp_precision(p) == PCAP_TSTAMP_PRECISION_NANO;
    Batcher batcher(*shared.packets);
    LossReader losses(p, *shared.losses);
    std::optional<std::string> failure;
    while (shared.capturing->load()) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int result = pcap_next_ex(p, &header, &data);
        if (result == 1) {
            batcher.add(capture_packet(std::span<const std::uint8_t>(data, header->caplen),
                                       frame_time_ns(*header, nanoseconds), shared, dns));
            losses.read_if_due(false);
            continue;
        }
        if (result == 0) {  // nothing ready: wait for the descriptor, the batch's due time or a stop
            batcher.flush_if_due();
            losses.read_if_due(true);
            pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&pfd, 1, batcher.wait_ms());
            if (ready == 0) {
                batcher.flush();
                batcher.let_go();
                shared.recorder_feed->let_go_returned();
            }
            // Readiness, an error condition on the socket (the interface went away) and EINTR
            // all go back to pcap_next_ex, which reports what happened.
            continue;
        }
        // Anything else ends the capture: -2 after a break, -1 and the other negative statuses
        // (an interface that disappeared gives PCAP_ERROR_IFACE_NOT_UP) are failures.
        if (result != PCAP_ERROR_BREAK) failure = handle_error(p, result);
        break;
    }
    batcher.flush();
    return failure;
}

}  // namespace

std::string open_failure_message(int status, std::string_view text) {
    if (status == PCAP_ERROR_PERM_DENIED || text.find("Permission denied") != std::string_view::npos)
        return "Permission denied — run with sudo";
    return fmt::format("Capture failed: {}", text);
}

CapturedPacket capture_packet(std::span<const std::uint8_t> frame, std::int64_t captured_at_ns,
                              const CaptureShared& shared, const DnsResolver& dns) {
    auto record = dissect_frame(frame, frame.size(), *shared.counter, dns, DetailMode::Deferred, captured_at_ns);
    if (!record) return {};
    CapturedPacket out;
    if (record->src_port && record->dst_port) {
        const bool is_udp = !record->tcp_flags;
        const auto payload = transport_payload(frame, frame.size(), is_udp);
        const auto segment = is_udp ? std::nullopt : tcp_segment(frame, frame.size());
        std::lock_guard guard(shared.streams->lock);
        const auto tracked = shared.streams->tracker.track(record->src, *record->src_port, record->dst,
                                                           *record->dst_port, is_udp, payload, record->number,
                                                           record->time, record->tcp_flags, record->timestamp_ns,
                                                           segment);
        out.clears = shared.packets->clears.load();
        record->stream = tracked.id;
        if (tracked.retransmission) {
            record->retransmission = true;
            record->info += " [Retransmission]";
        }
    } else {
        out.clears = shared.packets->clears.load();
    }
    mark_own_traffic(*record, *shared.own_lookups, dns);
    // Here rather than on the tick: the store keeps only the newest records, the detectors and the
    // flight recorder need all.
    shared.events->push(record->number, network_intel::packet_events(*record), record->timestamp_ns);
    record->weight = static_cast<std::uint32_t>(record_weight(*record));
    out.record = std::make_shared<const PacketRecord>(std::move(*record));
    shared.recorder_feed->push(out.record);
    return out;
}

std::shared_ptr<const PacketRecord> capture_frame(std::span<const std::uint8_t> frame, const CaptureShared& shared,
                                                  const DnsResolver& dns) {
    return capture_packet(frame, clock_now_ns(), shared, dns).record;
}

void flush_batch(SharedPacketStore& store, Batch& batch, std::optional<std::uint64_t> clears, Batch* out) {
    // Records leaving the store are freed after the lock is let go, and the batch is weighed before
    // it is taken: readers wait for the append only.
    Batch here;
    Batch& leaving = out ? *out : here;
    std::size_t arriving = 0;
    for (const auto& record : batch) arriving += record_weight(*record);
    {
        std::unique_lock guard(store.lock);
        auto& slots = store.slots;
        if (clears && *clears != store.clears.load()) {
            leaving.insert(leaving.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        } else {
            slots.insert(slots.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
            store.bytes += arriving;
            // The oldest go while the store holds too many records or weighs too much.
            const std::size_t held = slots.size() - store.first;
            std::size_t gone = 0;
            while (gone < held && (held - gone > PacketCollector::store_limit ||
                                   store.bytes > PacketCollector::store_byte_budget)) {
                store.bytes -= record_weight(*slots[store.first + gone]);
                ++gone;
            }
            if (gone > 0) {
                const auto from = slots.begin() + static_cast<std::ptrdiff_t>(store.first);
                leaving.insert(leaving.end(), std::make_move_iterator(from),
                               std::make_move_iterator(from + static_cast<std::ptrdiff_t>(gone)));
                store.first += gone;
            }
            if (store.first >= PacketCollector::store_limit) {
                slots.erase(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(store.first));
                store.first = 0;
            }
        }
    }
    batch.clear();
}

void capture_thread(std::string interface_name, std::optional<std::string> bpf_filter, DnsResolver dns,
                    CaptureShared shared) {
    ClearOnExit clear_flag{*shared.capturing};

    Opened opened = open_interface(interface_name, true);
    if (!opened.handle) opened = open_interface(interface_name, false);
    if (!opened.handle) {
        store_error(*shared.error, open_failure_message(opened.status, opened.error));
        return;
    }
    pcap_t* p = opened.handle.get();

    if (bpf_filter) {
        if (auto error = install_filter(p, *bpf_filter)) {
            store_error(*shared.error, fmt::format("BPF filter error: {}", *error));
            return;
        }
    }

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(p, 1, errbuf) != 0) {
        store_error(*shared.error, fmt::format("Capture failed: {}", libpcap_error(errbuf)));
        return;
    }
    const int fd = pcap_get_selectable_fd(p);
    if (fd < 0) {
        store_error(*shared.error, fmt::format("Capture failed: {}", libpcap_error("no selectable descriptor")));
        return;
    }

    if (auto failure = read_packets(p, fd, shared, dns))
        store_error(*shared.error, fmt::format("Capture failed: {}", *failure));
}

}  // namespace lumacord::collectors::packets
