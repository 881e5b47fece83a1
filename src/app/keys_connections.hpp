// What the Connections tab's keys and clicks are built on: splitting a socket address into host
// and port, the Packets display filter for one connection, and the row a click lands on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumacord {

class App;

struct HostPort {
    std::optional<std::string> host;  // without brackets
    std::optional<std::string> port;  // as printed; not checked to be a number

    bool operator==(const HostPort&) const = default;
};

// 10.0.0.5:443 gives 10.0.0.5 and 443; [fe80::1]:22 gives fe80::1 and 22; "*" stands for none on
// either side; "*:*" and the empty text give neither; a text without ":" is all host.
HostPort split_host_port(std::string_view address);

// The Packets display filter for a remote address: "{host} and port {port}", either part left out
// when missing (the port also when it is not a number up to 65535); "*:*" gives the empty text.
// An IPv6 or IPv4-mapped host is written as the packet list writes it.
std::string connection_display_filter(std::string_view remote_address);

// A left press on terminal row `row` of the Connections tab: selects the entry the last frame drew
// there (a row below the last entry: that entry), at its place in the list now. Presses outside
// the table's rows, and an entry that has gone since, change nothing.
void select_connection_at(App& app, std::uint16_t row);

}  // namespace lumacord
