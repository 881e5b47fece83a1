// The Connections tab's own keys: the state filter, the grouping, traceroute and whois of the
// highlighted row, and Enter's jump to the Packets tab filtered on that row's peer. `s`, `S`, `/`,
// Esc and the scrolling keys are the central key handler's.
#include "app/keys_connections.hpp"

#include <algorithm>
#include <charconv>

#include "app.hpp"
#include "collectors/packets/frame.hpp"
#include "ui/connections.hpp"

namespace lumacord {

namespace {

using tui::Key;

// "+" then digits, or digits, at most 65535.
bool is_port_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// The connection the last frame drew highlighted, as the list holds it now (none once it has
// gone): a refresh since may have moved another connection to that row. Before any frame, the
// stored selection lowered to the last row of the list.
std::optional<collectors::connections::Connection> highlighted_connection(const App& app) {
    auto list = ui::connections::visible_connections(app);
    if (const auto& drawn = app.drawn.connections.selected) {
        const auto at = std::find_if(list.begin(), list.end(), [&](const collectors::connections::Connection& c) {
            return collectors::connections::ConnectionKey::of(c) == *drawn;
        });
        if (at == list.end()) return std::nullopt;
        return std::move(*at);
    }
    const auto row = ui::connections::selected_row(app.connection_selected, list.size());
    if (!row) return std::nullopt;
    return std::move(list[*row]);
}

}  // namespace

HostPort split_host_port(std::string_view address) {
    if (address.empty() || address == "*:*") return {};
    auto part = [](std::string_view text) -> std::optional<std::string> {
        if (text == "*") return std::nullopt;
        return std::string(text);
    };
    if (const auto bracket = address.find("]:"); bracket != std::string_view::npos) {
        if (bracket == 0) return {};
        return {std::string(address.substr(1, bracket - 1)), std::string(address.substr(bracket + 2))};
    }
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos)
        return {part(address.substr(0, colon)), part(address.substr(colon + 1))};
    return {std::string(address), std::nullopt};
}

std::string connection_display_filter(std::string_view remote_address) {
    const HostPort split = split_host_port(remote_address);
    // The packet list writes addresses in the capture's form (fd77:0:0:0:0:0:0:1 where ss printed
    // fd77::1 or fd77::1%lab0, 10.0.0.5 for ::ffff:10.0.0.5): the filter must use that form to
    // find the connection's packets. IPv4 and anything that is not an address stay as they are.
    std::string filter = split.host ? collectors::packets::canonical_address(*split.host) : std::string();
    if (split.port && is_port_number(*split.port)) {
        if (!filter.empty()) filter += " and ";
        filter += "port " + *split.port;
    }
    return filter;
}

void select_connection_at(App& app, std::uint16_t row) {
    // The connection drawn there, wherever a refresh since has moved it in the list.
    const auto* key = app.drawn.connections.at_or_last(row);
    if (!key) return;
    const auto list = ui::connections::visible_connections(app);
    const auto at = std::find_if(list.begin(), list.end(), [&](const collectors::connections::Connection& c) {
        return collectors::connections::ConnectionKey::of(c) == *key;
    });
    if (at != list.end()) app.connection_selected = static_cast<std::size_t>(at - list.begin());
}

void App::handle_connections_key(const tui::KeyEvent& key) {
    const bool popup_or_input = connection_filter_editing || traceroute_open;
    if (key.code.key == Key::Enter) {
        const auto connection = highlighted_connection(*this);
        if (!connection) return;
        display_filter = connection_display_filter(connection->remote_addr);
        display_filter_input = *display_filter;
        display_filter_editing = false;
        packet_scroll = 0;
        packet_follow = false;
        current_tab = Tab::Packets;
        return;
    }
    if (key.code.key != Key::Char) return;
    switch (key.code.ch) {
        case U'f':
            if (popup_or_input) return;
            state_filter = next(state_filter);
            connection_selected = 0;
            return;
        case U'G':
            if (!popup_or_input) group_mode = next(group_mode);
            return;
        case U'T': {
            if (traceroute_open) return;
            const auto connection = highlighted_connection(*this);
            if (!connection) return;
            const auto host = split_host_port(connection->remote_addr).host;
            if (!host) return;
            // The collector refuses anything but an address, and ignores a start while a run is on.
            passes.traceroute(*host);
            traceroute_open = true;
            traceroute_scroll = 0;
            return;
        }
        case U'W': {
            const auto connection = highlighted_connection(*this);
            if (!connection) return;
            if (const auto host = split_host_port(connection->remote_addr).host) whois.request(*host);
            return;
        }
        default: return;
    }
}

}  // namespace lumacord
