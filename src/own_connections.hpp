// The program's own TCP connections: every one its web client opens (the remote collector, the
// model server, the GeoIP web service, RDAP) is known by its local port and its peer from before
// it connects until a while after it closed. The capture and the connection history ask here, so
// the program's own requests raise no alert and no Timeline event while other traffic to the same
// hosts still does. Beside them, the sockets of its reverse lookups as the capture saw their
// packets: `host` may make and close one between the moments the socket table is read with its
// processes, and then it is listed without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace lumacord::own_connections {

// Kept after the close for as long as the kernel may still list the connection (FIN-WAIT, TIME-WAIT).
inline constexpr std::chrono::seconds memory_after_close{120};

// A socket about to connect from `local_port` to the peer (a sockaddr_in or sockaddr_in6), and its
// close. `fd` tells the open sockets apart; times are read here.
void opened(int fd, std::uint16_t local_port, const void* peer_sockaddr);
void closed(int fd);

// A TCP segment sent at `at_ns` (Unix epoch nanoseconds, its capture time) from `local_port` to
// the peer (an address as packet records write it): whether one of the program's sockets was open
// on exactly these ports then. The local port is the socket's own while it is open, so nothing
// else can have sent it.
bool own_at(std::uint16_t local_port, std::string_view peer_address, std::uint16_t peer_port, std::int64_t at_ns);

// A packet of one of the program's own reverse lookups (UDP or TCP, either direction; addresses
// as packet records write them), captured at `at_ns`: the socket on the lookup's side of it is the
// program's.
void lookup_seen(bool udp, std::string_view src_address, std::uint16_t src_port, std::string_view dst_address,
                 std::uint16_t dst_port, std::int64_t at_ns);

// A traceroute of the program's sends its probes over UDP to `target` (an address), each from a
// socket of its own to the next port from `first_port` on, `ports` in all; a probe's socket lives
// a few milliseconds and is listed without its process when it is made between ss's two reads.
// The run's number goes to `traceroute_ended`.
std::uint64_t traceroute_started(std::string_view target, std::uint16_t first_port, std::uint16_t ports);
void traceroute_ended(std::uint64_t run);

// A socket as the socket table lists it ("10.0.0.2:41234", "[2001:db8::1]:443"), of protocol
// "TCP" or "UDP": whether it is one of the program's, open or closed within `memory_after_close`:
// a web request's connection, a socket one of its lookups sent or received a packet on, or a
// probe of a traceroute running (or ended moments ago: a listing takes a while).
bool own_listed(std::string_view protocol, std::string_view local_addr, std::string_view remote_addr);

// Forgets every connection (tests).
void forget_all();

}  // namespace lumacord::own_connections
