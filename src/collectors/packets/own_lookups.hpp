// The program's own traffic among the captured records. The resolver's `host` queries leave through
// the capture interface like any other process's (counted, a burst of new peers reads as a burst
// of failed lookups by the host), and the web requests' connections open with a SYN like any
// other (every 15 s to the same collector reads as beaconing). Both are told exactly, so no other
// process's traffic is ever left out with them. A lookup whose answer comes back truncated is
// asked again over TCP; those connections are the lookup's too, from their SYN to their last
// segment, also once `host` has given up on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace lumacord::collectors::packets {

struct PacketRecord;
class DnsResolver;

// Shared by the capture thread, which asks about each record as it is built, and the run loop,
// which hands over the host's addresses whenever it reads them.
class OwnLookupMarker {
public:
    // An own query not answered within this long is forgotten; a later answer is another's.
    static constexpr std::chrono::seconds answer_wait{5};
    // `host` sends one query per try and server, all with one id: more than this is not one lookup.
    static constexpr unsigned max_queries_per_lookup = 8;
    // Bounds on what the tables hold; the resolver runs one lookup at a time, so neither is reached
    // by the program's own traffic.
    static constexpr std::size_t max_open_queries = 256;
    static constexpr std::size_t max_lookups_kept = 64;
    // TCP connections of lookups followed at once; `host` opens one per try, a lookup at most
    // `max_queries_per_lookup` to each server that truncated its answer.
    static constexpr std::size_t max_tcp_connections = 256;
    // A connection is followed until this long after its last segment (a server that answers
    // late, to a `host` that gave up, answers within the kernel's FIN-WAIT-2 time at the latest)...
    static constexpr std::chrono::seconds tcp_idle_memory{120};
    // ... or, once closed (a reset, or a FIN each way), for the stray segments after the close.
    static constexpr std::chrono::seconds tcp_closed_memory{5};
    // `host` asks over TCP as soon as the truncated answer comes, and gives up within seconds.
    static constexpr std::chrono::seconds tcp_retry_wait{15};

    OwnLookupMarker();
    ~OwnLookupMarker();
    OwnLookupMarker(const OwnLookupMarker&) = delete;
    OwnLookupMarker& operator=(const OwnLookupMarker&) = delete;

    // The host's addresses as packet records write them.
    void set_local_addresses(std::unordered_set<std::string> addresses);

    // A "DNS" query over UDP sent from one of the host's addresses, captured while the resolver's
    // `host` was looking up the very name it asks (the first such query fixes the lookup's id: its
    // retries and its queries to other servers carry the same), or the first answer to such a
    // query: from its server and port, to its client address and port, with its id and its
    // question. The answer closes the query.
    // Over TCP, a segment of a connection whose SYN came from the client address of a truncated
    // answer (TC set) to one of the lookup's queries, to that query's server and port, while that
    // lookup was running: the SYN and every segment after it of the same addresses and ports, until
    // the client sends a first query that asks another name (then the connection is another
    // process's from that segment on), a SYN with another sequence number (a new connection), or
    // the end of its memory above. Records must come in capture order.
    bool own(const PacketRecord& record, const DnsResolver& dns);

private:
    struct OpenQuery {
        std::string client, server, name;
        std::uint16_t client_port = 0, server_port = 0, id = 0;
        std::int64_t expires_ns = 0;
        std::uint64_t serial = 0;
    };
    struct Lookup {
        std::uint64_t serial = 0;
        std::uint16_t id = 0;
        unsigned queries = 0;
    };

    class TcpConnections;

    std::optional<std::uint64_t> own_query(const PacketRecord& r, const std::string& name, const DnsResolver& dns);
    bool own_answer(const PacketRecord& r, const std::string& name, bool truncated);

    std::mutex lock_;
    std::unordered_set<std::string> local_;
    // Capture thread only.
    std::deque<OpenQuery> open_;  // in capture order
    std::deque<Lookup> lookups_;  // the lookups that sent queries lately, newest last
    std::unique_ptr<TcpConnections> tcp_;
};

// Marks a record that is one of the program's own: a reverse lookup or its answer (`own_lookup`),
// or the SYN of a connection its web client opened (`own_connection`).
void mark_own_traffic(PacketRecord& record, OwnLookupMarker& marker, const DnsResolver& dns);

}  // namespace lumacord::collectors::packets
