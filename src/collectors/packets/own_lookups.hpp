// The program's own reverse lookups among the captured DNS records. The resolver's `host` queries
// leave through the capture interface like any other process's; counted, a burst of new peers
// reads as a burst of failed lookups by the host.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace lumacord::collectors::packets {

struct PacketRecord;
class DnsResolver;

// Shared by the capture thread, which asks about each record as it is built, and the run loop,
// which hands over the host's addresses whenever it reads them.
class OwnLookupMarker {
public:
    // Own queries awaiting their answers; beyond this the oldest is forgotten (its answer then
    // counts as another process's).
    static constexpr std::size_t max_open_queries = 1024;

    // The host's addresses as packet records write them.
    void set_local_addresses(std::unordered_set<std::string> addresses);

    // A "DNS" query sent from one of the host's addresses for a PTR name the resolver asked for
    // lately, or a response to such a query (the same client, server and message id). Remembers
    // the queries it finds, so records must come in capture order.
    bool own(const PacketRecord& record, const DnsResolver& dns);

private:
    std::mutex lock_;
    std::unordered_set<std::string> local_;
    std::deque<std::string> open_order_;  // keys of `open_`, oldest first
    std::unordered_set<std::string> open_;
};

}  // namespace lumacord::collectors::packets
