// The packet record: one dissected frame, shared read-only by the packet store, the alert engine,
// the flight recorder, the screens and the pcap writer as std::shared_ptr<const PacketRecord>.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "collectors/network_intel/event_queue.hpp"
#include "collectors/packets/capture_worker.hpp"
#include "collectors/packets/record_weight.hpp"
#include "collectors/packets/recorder_feed.hpp"
#include "collectors/packets/own_lookups.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/packets/streams.hpp"

namespace lumacord::collectors::packets {

// DNS response codes (the low four bits of the header's flags) that are told apart by name.
inline constexpr std::uint8_t rcode_no_error = 0;
inline constexpr std::uint8_t rcode_format_error = 1;
inline constexpr std::uint8_t rcode_server_failure = 2;
inline constexpr std::uint8_t rcode_name_error = 3;
inline constexpr std::uint8_t rcode_not_implemented = 4;
inline constexpr std::uint8_t rcode_refused = 5;

// In increasing severity.
enum class ExpertLevel : std::uint8_t { Chat = 0, Note = 1, Warning = 2, Error = 3 };

struct PacketRecord {
    std::string time;                      // local "%H:%M:%S.mmm" of dissection
    std::string src;                       // IPv4 dotted, IPv6 uncompressed groups, "—" for ARP
    std::string dst;
    std::string protocol;
    std::string info;                      // one-line summary, addresses included
    // Detail pane lines, outermost layer first. Captured records leave them empty (few records are
    // ever shown, and the lines are most of a small record's heap blocks): detail_lines() makes
    // them from `raw` and the names above.
    std::vector<std::string> details;
    // Readable payload, "[n bytes binary data]", or empty. Captured records leave it empty as they
    // leave `details`: payload_preview() makes it when the record is shown or filtered.
    std::string payload_text;
    std::vector<std::uint8_t> raw;         // the whole captured frame
    std::optional<std::string> src_host;   // reverse-DNS names known when the record was built
    std::optional<std::string> dst_host;
    std::optional<std::uint32_t> stream;   // set by the capture thread before the record is shared
    std::uint64_t number = 0;              // 1, 2, 3... in capture order
    std::int64_t timestamp_ns = 0;         // Unix epoch nanoseconds of `time`; 0 when out of range
    std::optional<std::uint16_t> src_port; // TCP and UDP only
    std::optional<std::uint16_t> dst_port;
    std::uint32_t length = 0;              // captured length
    // record_weight() of the finished record, set by the capture as it shares the record: the
    // stores weigh each record again as it leaves, by then long out of the cache, and this is one
    // read instead of one for every text. 0 in records made elsewhere, which record_weight() weighs.
    std::uint32_t weight = 0;
    // Where the transport payload starts in `raw`; past its end when there is none.
    std::uint32_t payload_offset = std::numeric_limits<std::uint32_t>::max();
    std::optional<std::uint8_t> tcp_flags; // TCP only
    bool retransmission = false;           // a TCP segment resending sequence space seen before
    ExpertLevel expert = ExpertLevel::Chat;
    // The DNS message id of a DNS or mDNS record (UDP or TCP): a query and its response share it,
    // which is what pairs them for latency.
    std::optional<std::uint16_t> dns_id;
    // The response code of a DNS or mDNS response, read from its header; none for queries and
    // other records. A DNS error is a response whose code is not 0, whatever its text says.
    std::optional<std::uint8_t> dns_rcode;
    // One of the program's own reverse lookups (a `host` query it started, or the answer to one,
    // or a segment of the TCP connection a truncated answer made it open): not another process's
    // traffic, so the DNS figures, events and detectors leave it out.
    bool own_lookup = false;
    // The SYN of a connection the program's own web client opened (remote collector, model
    // server, GeoIP, RDAP): no alert detector judges it.
    bool own_connection = false;

    // The dumps are five times the frame, so they are made from `raw` when shown instead of being
    // kept with every record: lines "{offset:04x}  {bytes}" of 16 bytes each, joined by "\n".
    std::string hex_dump() const;
    std::string ascii_dump() const;
    // `details`, or when they were left to be made, the same lines dissected anew from `raw`.
    std::vector<std::string> detail_lines() const;
    // The same lines, the "DNS: {} → {}" line naming the hosts `src_name` and `dst_name` (an
    // address where a name is missing; no line without either) instead of the names kept.
    std::vector<std::string> detail_lines(const std::optional<std::string>& src_name,
                                          const std::optional<std::string>& dst_name) const;
    // `payload_text`, or when it was left to be made, the same text made from `raw`.
    std::string payload_preview() const;
};

// A "DNS" record (not mDNS) that the DNS figures count: one of another process's, not the
// program's own lookups.
bool counted_dns(const PacketRecord& record);
// A counted DNS response whose response code is not 0.
bool dns_error(const PacketRecord& record);

// ---- The packet collector: live capture into the packet store and the stream table ----

struct PacketCounter;

// Dissected packets, oldest first.
using PacketStore = std::vector<std::shared_ptr<const PacketRecord>>;
using PacketSpan = std::span<const std::shared_ptr<const PacketRecord>>;

// The packet store: after every append it holds at most PacketCollector::store_limit records
// weighing at most PacketCollector::store_byte_budget together, those of `slots` from `first` on.
// Records that leave it only move `first`; the slots before it are let go in one step once as many
// have gathered as the store holds, so a busy capture does not shift the whole store on every batch.
struct SharedPacketStore {
    mutable std::shared_mutex lock;
    PacketStore slots;
    std::size_t first = 0;
    std::size_t bytes = 0;  // record_weight of the records held

    PacketSpan records() const { return PacketSpan(slots).subspan(first); }
    // How many times the store and the stream table were cleared together. A record tracked in a
    // table since emptied carries an id of that table: the capture thread stores its records only
    // while this still reads what it read when it tracked them.
    std::atomic<std::uint64_t> clears{0};
};

// The stream table the capture thread fills and the connection refresh reads, each under `lock`.
struct StreamTable {
    std::mutex lock;
    StreamTracker tracker;
};

struct CaptureErrorSlot {
    std::mutex lock;
    std::optional<std::string> text;
};

// Packets the kernel dropped before the capture could read them (libpcap's statistics), as the
// capture thread last read them.
struct CaptureLosses {
    // Since the collector was made, over every capture: only grows.
    std::atomic<std::uint64_t> total{0};
    // `total` when the running (or last) capture started.
    std::atomic<std::uint64_t> at_capture_start{0};
};

// What the collector and every capture thread share.
struct CaptureShared {
    std::shared_ptr<SharedPacketStore> packets;
    std::shared_ptr<std::atomic<bool>> capturing;  // a capture is wanted or running
    std::shared_ptr<CaptureErrorSlot> error;
    std::shared_ptr<StreamTable> streams;
    std::shared_ptr<PacketCounter> counter;
    // Each record's alert events, for the run loop's engine.
    std::shared_ptr<network_intel::PacketEventQueue> events;
    // Each record, while the flight recorder is armed.
    std::shared_ptr<RecorderFeed> recorder_feed;
    std::shared_ptr<OwnLookupMarker> own_lookups;
    std::shared_ptr<CaptureLosses> losses;

    // Every part new and empty, the flag as given.
    static CaptureShared fresh(bool capturing);
};

// Read access to the packet store: the store's read lock is held for as long as this lives, so
// the capture thread's next batch waits. Keep it for one frame or one export, no longer.
class PacketStoreView {
public:
    explicit PacketStoreView(const SharedPacketStore& store) : lock_(store.lock), records_(store.records()) {}

    PacketSpan records() const { return records_; }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const PacketRecord& operator[](std::size_t i) const { return *records_[i]; }
    PacketSpan::iterator begin() const { return records_.begin(); }
    PacketSpan::iterator end() const { return records_.end(); }

private:
    std::shared_lock<std::shared_mutex> lock_;
    PacketSpan records_;
};

class PacketCollector {
public:
    static constexpr std::size_t store_limit = 5000;
    // Frames joined by segmentation offload reach 64 KB, which 5,000 of would make 320 MB: the
    // store is bounded in bytes as well, by a budget that 5,000 records of ordinary frames (up to
    // 1,514 bytes) stay within.
    static constexpr std::size_t store_byte_budget = store_limit * ordinary_record_allowance;
    static constexpr std::size_t batch_size = 64;

    // Empty store and stream table, counter 0, no capture; the reverse-DNS worker starts here.
    PacketCollector();
    // The same with a given resolver (tests pass one that never runs `host`).
    explicit PacketCollector(DnsResolver dns);
    // Stops the capture and waits for its thread.
    ~PacketCollector();
    PacketCollector(const PacketCollector&) = delete;
    PacketCollector& operator=(const PacketCollector&) = delete;

    // Unless a capture is already wanted or running (then nothing happens, the error included):
    // clears the error, waits for an earlier capture that has ended by itself to return, and starts
    // the capture on the interface with the BPF filter (none when absent), on the collector's
    // capture thread. Failures to open the interface or to install the filter are reported through
    // capture_error().
    void start_capture(std::string interface_name, std::optional<std::string> bpf_filter);
    // Clears the capturing flag and waits for the capture to end; it notices within about 100 ms.
    void stop_capture();

    bool capturing() const { return shared_.capturing->load(); }
    std::optional<std::string> capture_error() const;

    PacketStoreView packets() const { return PacketStoreView(*shared_.packets); }
    // A copy of the stream with this id; none when the table does not hold it.
    std::optional<PacketStream> stream(std::uint32_t id) const;
    // The id was given to a conversation whose stream a flood of newer ones has pushed out since.
    bool stream_no_longer_held(std::uint32_t id) const;
    // The stream the Stream View shows keeps its payload while other streams give theirs up; none
    // when the view is closed.
    void keep_stream_payload(std::optional<std::uint32_t> id);
    // Packets the kernel dropped in the running (or last) capture, and since the collector was made.
    std::uint64_t capture_drops() const;
    std::uint64_t drops_total() const { return shared_.losses->total.load(); }
    std::vector<PacketStream> all_streams() const;
    // The shared stream table, for the connection refresh.
    std::shared_ptr<StreamTable> streams() const { return shared_.streams; }
    const DnsResolver& dns() const { return dns_; }
    // The host's addresses as records write them: the program's own reverse lookups leave from
    // one of them.
    void set_local_addresses(std::unordered_set<std::string> addresses) {
        shared_.own_lookups->set_local_addresses(std::move(addresses));
    }
    void set_resolvers(const std::vector<std::string>& servers) { shared_.own_lookups->set_resolvers(servers); }
    // The alert events of every record captured since the last drain, in capture order.
    network_intel::DrainedEvents drain_events() { return shared_.events->drain(); }
    // Events the full queue had to drop, oldest first, since the collector was made.
    std::uint64_t dropped_events() const { return shared_.events->dropped(); }
    // The records captured while the flight recorder is armed; the recorder opens and closes it.
    RecorderFeed& recorder_feed() const { return *shared_.recorder_feed; }
    // The state the capture thread shares: tests and benchmarks fill the store and the stream table
    // through it (capture_frame, flush_batch) without a live capture.
    const CaptureShared& shared() const { return shared_; }

    // Empties the store and the stream table (stream ids start at 0 again). Packet numbers keep
    // counting; a running capture goes on, and the records it captured before the clear are not
    // stored after it.
    void clear();

private:
    DnsResolver dns_;
    CaptureShared shared_;
    CaptureWorker capture_thread_;
};

}  // namespace lumacord::collectors::packets
