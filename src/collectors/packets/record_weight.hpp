// What a packet record weighs in memory, for the stores that are bounded in bytes as well as in
// records: the packet store, the flight recorder and the feed between them.
#pragma once

#include <cstddef>

namespace lumacord::collectors::packets {

struct PacketRecord;

// The memory a record holds, in bytes: the record with its shared-pointer control block, its frame
// and the heap blocks of its texts, each with malloc's header and rounding. The record's `weight`
// once the capture has set it; weighed from its sizes otherwise.
std::size_t record_weight(const PacketRecord& record);

// What a record of an ordinary frame (up to 1,514 bytes) weighs at most, its longest texts (IPv6
// addresses, host names, a long info line) included. Byte budgets are counts of these, so ordinary
// traffic always meets a store's count limit before its byte budget; frames that segmentation
// offload joined (up to 64 KB) meet the budget first.
inline constexpr std::size_t ordinary_record_allowance = 6 * 1024;

}  // namespace lumacord::collectors::packets
