// The capture thread: libpcap on one interface, frames dissected and tracked into conversations,
// records handed to the packet store in batches. Its steps are separate so tests can feed frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/packets.hpp"

namespace lumacord::collectors::packets {

// Runs one capture until the capturing flag is cleared or a read fails; clears the flag on every
// way out. Open, filter and read failures end up in the error slot.
void capture_thread(std::string interface_name, std::optional<std::string> bpf_filter, DnsResolver dns,
                    CaptureShared shared);

struct CapturedPacket {
    std::shared_ptr<const PacketRecord> record;  // null for a frame the dissector skips
    std::uint64_t clears = 0;                    // the store's clear count when it was tracked
};

// One captured frame with the time the capture reports for it (epoch nanoseconds): dissected
// (numbered from the shared counter) and, when it has both ports, added to its conversation.
CapturedPacket capture_packet(std::span<const std::uint8_t> frame, std::int64_t captured_at_ns,
                              const CaptureShared& shared, const DnsResolver& dns);
// The same, timed by the clock now (for tests and benchmarks that feed frames by hand).
std::shared_ptr<const PacketRecord> capture_frame(std::span<const std::uint8_t> frame, const CaptureShared& shared,
                                                  const DnsResolver& dns);

using Batch = std::vector<std::shared_ptr<const PacketRecord>>;

// Appends the batch to the store under its write lock, keeps the newest records within store_limit
// and store_byte_budget, and empties the batch. With `clears`, a batch tracked before the store was
// last cleared is dropped instead: its records were captured before the clear. The records that
// leave go to `leaving` when given, else they are let go at once.
void flush_batch(SharedPacketStore& store, Batch& batch, std::optional<std::uint64_t> clears = std::nullopt,
                 Batch* leaving = nullptr);

// The error text when the interface cannot be opened: the sudo hint for missing privileges
// (libpcap's PCAP_ERROR_PERM_DENIED, whose text does not say "Permission denied", or a text that
// does), else "Capture failed: {text}".
std::string open_failure_message(int status, std::string_view text);

}  // namespace lumacord::collectors::packets
