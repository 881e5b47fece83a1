// The program's own traffic among the captured records. The resolver's `host` queries leave through
// the capture interface like any other process's (counted, a burst of new peers reads as a burst
// of failed lookups by the host), and the web requests' connections open with a SYN like any
// other (every 15 s to the same collector reads as beaconing). Both are told exactly, so no other
// process's traffic is ever left out with them. A lookup whose answer comes back truncated is
// asked again over TCP; a connection is the lookup's only while it carries that lookup's exchange
// and nothing else, so no process can hide its own DNS by riding one.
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
#include <vector>

#include "socket_address.hpp"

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
    // TCP connections of lookups followed at once.
    static constexpr std::size_t max_tcp_connections = 256;
    // What `host -W 1` does over TCP for one lookup, measured against servers that answer late,
    // never answer, reset the connection or answer REFUSED: one query per connection, a connection
    // per try, each try given up after its one-second wait (the next SYN goes out before the old
    // connection's FIN), two tries to the first server and one to each other (at most three in
    // resolv.conf), and none after a try has its answer.
    static constexpr unsigned max_tcp_tries = 4;
    static constexpr unsigned max_queries_per_connection = 1;
    // A try's wait of one second, less what a busy machine may take between the moment `host`
    // starts its timer and its SYN.
    static constexpr std::chrono::milliseconds tcp_try_wait{900};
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
    // The name servers of the host's resolver (as resolv.conf lists them): a lookup that has gone
    // over to TCP tries each of them in turn.
    void set_resolvers(const std::vector<std::string>& servers);

    // A "DNS" query over UDP sent from one of the host's addresses, captured while the resolver's
    // `host` was looking up the very name it asks (the first such query fixes the lookup's id: its
    // retries and its queries to other servers carry the same), or the first answer to such a
    // query: from its server and port, to its client address and port, with its id and its
    // question. The answer closes the query.
    // Over TCP, once an answer to one of the lookup's queries came truncated (TC set), the
    // connections of its tries: from one of the host's addresses to the truncating server or
    // another of the resolver's, on the query's server port, while the lookup runs. A connection
    // whose socket a read of `host` found is its own; otherwise the order tells, as another process
    // could open one at the same moment: the first SYN, and another only once that try is over
    // (closed, reset, or its wait passed), none once a try had its answer (but SERVFAIL, after
    // which `host` asks the next server), `max_tcp_tries` in all.
    // Such a connection stays the lookup's while every query of its client asks the lookup's name
    // (at most `max_queries_per_connection`, and only while `host` runs) and every answer of its
    // server answers one of those queries (also once `host` has given up: a late answer to it).
    // From the first segment that does otherwise, it is another process's, counted like any other.
    // Segments without payload (ACK, FIN, RST) and data sent again stay the lookup's while it
    // closes. Records must come in capture order.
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

    bool local(const std::string& address);

    std::mutex lock_;
    std::unordered_set<std::string> local_;
    std::vector<socket_address::Address> resolvers_;
    // Capture thread only.
    std::deque<OpenQuery> open_;  // in capture order
    std::deque<Lookup> lookups_;  // the lookups that sent queries lately, newest last
    std::unique_ptr<TcpConnections> tcp_;
};

// Marks a record that is one of the program's own: a reverse lookup or its answer (`own_lookup`),
// or the SYN of a connection its web client opened (`own_connection`).
void mark_own_traffic(PacketRecord& record, OwnLookupMarker& marker, const DnsResolver& dns);

}  // namespace lumacord::collectors::packets
