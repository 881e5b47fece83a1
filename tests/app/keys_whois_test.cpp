// `W` on Packets and Connections: which addresses go to the whois resolver, in which order, and
// that the detail finds what `W` asked for whichever way the address was written.
#include <gtest/gtest.h>

#include "../app_fixtures.hpp"
#include "../resolver_fakes.hpp"
#include "../ui/packet_fixtures.hpp"
#include "../ui/screen_text.hpp"
#include "../wait_until.hpp"
#include "app.hpp"

namespace lumacord {
namespace {

using namespace lumacord::testing;
using namespace std::chrono_literals;

// Presses W on the Packets and Connections tabs with a whois resolver backed by a recording table,
// then checks which addresses reached it. The table is shared between test and resolver, so the
// test can supply answers and read the requests back. Lookups finish asynchronously, so results
// are awaited before they are compared.
tui::KeyEvent ch(char32_t c) { return tui::KeyEvent{tui::KeyCode::Char(c)}; }

TEST(WhoisKey, PacketsAsksForTheSelectedPacketsSourceThenDestination) {
    App app = App::for_tests();
    auto table = std::make_shared<RecordedWhois>();
    app.whois = RecordedWhois::resolver(table);
    prepare_packets_tab(app, tui::Rect{0, 0, 200, 50});
    auto a = record(1, "TCP");
    a.src = "81.2.69.7";
    a.dst = "2606:4700:0:0:0:0:0:1";
    auto b = record(2, "TCP");
    b.src = "80.67.169.1";
    b.dst = "10.0.0.1";  // private: never asked
    add_records(app, {a, b});

    // The next three presses must ask for nothing: no packet is selected, the stream view is open,
    // or the selected number matches no record.
    app.handle_key(ch(U'W'));  // no selection
    app.selected_packet = 2;
    app.stream_view_open = true;
    app.handle_key(ch(U'W'));
    app.stream_view_open = false;
    app.selected_packet = 9;  // not in the store
    app.handle_key(ch(U'W'));
    EXPECT_EQ(app.whois.cached_count(), 0u);

    app.selected_packet = 1;
    app.handle_key(ch(U'W'));
    app.selected_packet = 2;
    app.handle_key(ch(U'W'));
    // Two packets have four addresses, but the private one is skipped, which leaves three.
    ASSERT_TRUE(wait_until([&] { return table->addresses().size() == 3; }));
    // The IPv6 destination is asked for in its compressed form, not as the record spells it.
    EXPECT_EQ(table->addresses(), (std::vector<std::string>{"81.2.69.7", "2606:4700::1", "80.67.169.1"}));
}

TEST(WhoisKey, ConnectionsFillsTheEntryThePacketDetailReads) {
    App app = App::for_tests();
    auto table = std::make_shared<RecordedWhois>();
    // Keyed by the compressed address. The connection writes it with brackets and a port, and the
    // packet below writes it in full, so both must be reduced to this form to meet in one entry.
    table->answers["2606:4700::5"] = {"DOC-NET", "2606:4700:: - 2606:4700:ffff:ffff:ffff:ffff:ffff:ffff", "Doc Org", "ZZ", ""};
    app.whois = RecordedWhois::resolver(table);
    app.current_tab = Tab::Connections;
    {
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        collectors::connections::Connection c;
        c.protocol = "TCP";
        c.local_addr = "[2606:4700::2]:40000";
        c.remote_addr = "[2606:4700::5]:443";
        c.state = "ESTABLISHED";
        c.process_name = "client";
        shared.connections = {c};
    }
    app.handle_key(ch(U'W'));
    // The answer must be cached before the frame is drawn, because the detail shows what is known
    // at that moment.
    ASSERT_TRUE(wait_until([&] { return app.whois.lookup("2606:4700::5").has_value(); }));

    prepare_packets_tab(app, tui::Rect{0, 0, 200, 50});
    auto r = record(1, "TCP");
    r.src = "2606:4700:0:0:0:0:0:2";
    r.dst = "2606:4700:0:0:0:0:0:5";
    add_records(app, {r});
    app.selected_packet = 1;
    const auto buf = draw_packets_tab(app, tui::Rect{0, 0, 200, 50});
    bool seen = false;
    for (const auto& row : buf.rows()) {
        // The fields appear as name, country, range and organisation, not in the order the answer
        // lists them.
        if (row.find("Whois Dst: DOC-NET │ ZZ │ 2606:4700:: - 2606:4700:ffff:ffff:ffff:ffff:ffff:ffff │ Doc Org") !=
            std::string::npos)
            seen = true;
    }
    EXPECT_TRUE(seen) << fmt::format("{}", fmt::join(buf.rows(), "\n"));
    // The detail's own lookup queued the source; the destination was known already.
    EXPECT_TRUE(wait_until([&] { return table->addresses().size() == 2; }));
    // The destination appears once, so drawing the detail reused the entry that W had filled.
    EXPECT_EQ(table->addresses(), (std::vector<std::string>{"2606:4700::5", "2606:4700::2"}));
}

}  // namespace
}  // namespace lumacord
