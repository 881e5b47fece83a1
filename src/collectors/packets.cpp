// The packet collector handle: owns what the capture thread fills and starts and stops that thread.
#include "collectors/packets.hpp"

#include "collectors/packets/capture.hpp"
#include "collectors/packets/frame.hpp"

namespace lumacord::collectors::packets {

CaptureShared CaptureShared::fresh(bool capturing) {
    return {.packets = std::make_shared<SharedPacketStore>(),
            .capturing = std::make_shared<std::atomic<bool>>(capturing),
            .error = std::make_shared<CaptureErrorSlot>(),
            .streams = std::make_shared<StreamTable>(),
            .counter = std::make_shared<PacketCounter>(),
            .events = std::make_shared<network_intel::PacketEventQueue>(),
            .recorder_feed = std::make_shared<RecorderFeed>(),
            .own_lookups = std::make_shared<OwnLookupMarker>(),
            .losses = std::make_shared<CaptureLosses>()};
}

PacketCollector::PacketCollector() : PacketCollector(DnsResolver()) {}

PacketCollector::PacketCollector(DnsResolver dns) : dns_(std::move(dns)), shared_(CaptureShared::fresh(false)) {}

PacketCollector::~PacketCollector() { stop_capture(); }

void PacketCollector::start_capture(std::string interface_name, std::optional<std::string> bpf_filter) {
    bool idle = false;
    if (!shared_.capturing->compare_exchange_strong(idle, true)) return;
    {
        std::lock_guard guard(shared_.error->lock);
        shared_.error->text.reset();
    }
    // A capture that ended by itself (open failure, read error) cleared the flag as its last step
    // and is returning, so the worker's wait for it is short.
    capture_thread_.run(
        [name = std::move(interface_name), filter = std::move(bpf_filter), dns = dns_, shared = shared_]() mutable {
            capture_thread(std::move(name), std::move(filter), std::move(dns), std::move(shared));
        });
}

void PacketCollector::stop_capture() {
    shared_.capturing->store(false);
    capture_thread_.wait();
}

std::optional<std::string> PacketCollector::capture_error() const {
    std::lock_guard guard(shared_.error->lock);
    return shared_.error->text;
}

std::optional<PacketStream> PacketCollector::stream(std::uint32_t id) const {
    std::lock_guard guard(shared_.streams->lock);
    return shared_.streams->tracker.find(id);
}

bool PacketCollector::stream_no_longer_held(std::uint32_t id) const {
    std::lock_guard guard(shared_.streams->lock);
    return shared_.streams->tracker.no_longer_held(id);
}

void PacketCollector::keep_stream_payload(std::optional<std::uint32_t> id) {
    std::lock_guard guard(shared_.streams->lock);
    shared_.streams->tracker.keep_payload_of(id);
}

std::uint64_t PacketCollector::capture_drops() const {
    const std::uint64_t total = shared_.losses->total.load();
    const std::uint64_t start = shared_.losses->at_capture_start.load();
    return total > start ? total - start : 0;
}

std::vector<PacketStream> PacketCollector::all_streams() const {
    std::lock_guard guard(shared_.streams->lock);
    std::vector<PacketStream> out;
    out.reserve(shared_.streams->tracker.size());
    shared_.streams->tracker.for_each([&out](const PacketStream& stream) { out.push_back(stream); });
    return out;
}

void PacketCollector::clear() {
    PacketStore gone;
    {
        // Both at once (the store first, as every reader takes them), so no record tracked in the
        // old table can be stored into the emptied store.
        std::unique_lock store_guard(shared_.packets->lock);
        std::lock_guard streams_guard(shared_.streams->lock);
        gone.swap(shared_.packets->slots);
        shared_.packets->first = 0;
        shared_.packets->bytes = 0;
        shared_.streams->tracker.clear();
        shared_.packets->clears.fetch_add(1);
    }
}

}  // namespace lumacord::collectors::packets
