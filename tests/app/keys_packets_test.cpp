// The Packets tab's keys on fixture stores: bookmarks, Enter, the stream view, capture control,
// the interface step, clearing and the pcap export (read back by tshark).
#include "app/keys_packets.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "../collectors/packets/frames.hpp"
#include "../scoped_env.hpp"
#include "../ui/packet_fixtures.hpp"
#include "app.hpp"
#include "collectors/command.hpp"
#include "tui/tui.hpp"
#include "ui/screens.hpp"

namespace lumacord {
namespace {

using namespace lumacord::testing;
using tui::KeyCode;
using tui::KeyEvent;

KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::Char(c)}; }
KeyEvent key(KeyCode code) { return KeyEvent{code}; }

// 45 rows leave 20 packet rows in the list.
void prepare(App& app) { prepare_packets_tab(app, tui::Rect{0, 0, 200, 45}); }

TEST(PacketKeys, Bookmarks) {
    App app = App::for_tests();
    prepare(app);
    add_numbered(app, 1, 9);
    app.bookmarks = {7, 3};
    app.packet_follow = true;

    app.handle_key(ch(U'n'));
    EXPECT_EQ(app.selected_packet, 3u);
    EXPECT_EQ(app.packet_scroll, 2u);
    EXPECT_FALSE(app.packet_follow);
    app.handle_key(ch(U'N'));  // nothing below 3
    EXPECT_EQ(app.selected_packet, 3u);
    app.handle_key(ch(U'n'));
    EXPECT_EQ(app.selected_packet, 7u);
    app.handle_key(ch(U'n'));  // nothing above 7
    EXPECT_EQ(app.selected_packet, 7u);
    app.selected_packet.reset();
    app.handle_key(ch(U'N'));
    EXPECT_EQ(app.selected_packet, 7u);
    EXPECT_EQ(app.packet_scroll, 6u);

    // m toggles the selected number; without a selection or with the stream view open it does nothing.
    app.handle_key(ch(U'm'));
    EXPECT_EQ(app.bookmarks, (std::set<std::uint64_t>{3}));
    app.handle_key(ch(U'm'));
    EXPECT_EQ(app.bookmarks, (std::set<std::uint64_t>{3, 7}));
    app.stream_view_open = true;
    app.handle_key(ch(U'm'));
    app.handle_key(ch(U'n'));
    EXPECT_EQ(app.bookmarks, (std::set<std::uint64_t>{3, 7}));
    EXPECT_EQ(app.selected_packet, 7u);
    app.stream_view_open = false;
    app.selected_packet.reset();
    app.handle_key(ch(U'm'));
    EXPECT_EQ(app.bookmarks, (std::set<std::uint64_t>{3, 7}));
}

// Enter selects the packet at the top of the list as drawn (20 rows here).
TEST(PacketKeys, EnterSelectsTheDrawnTopRow) {
    struct Case {
        const char* name;
        std::uint64_t packets;
        bool follow;
        std::size_t scroll;
        std::optional<std::string> filter;
        std::optional<std::uint64_t> selected;
    };
    const Case cases[] = {
        {"follow", 50, true, 0, std::nullopt, 31},
        {"scrolled", 50, false, 5, std::nullopt, 6},
        {"scrolled past the last page", 50, false, 45, std::nullopt, 31},
        {"short list", 12, true, 7, std::nullopt, 1},
        {"empty store", 0, true, 0, std::nullopt, std::nullopt},
        {"follow under a filter", 50, true, 0, "udp", 12},  // 25 even numbers, the last 20 shown
        {"filter matching nothing", 50, true, 0, "arp", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        prepare(app);
        if (c.packets) add_numbered(app, 1, c.packets);
        app.packet_follow = c.follow;
        app.packet_scroll = c.scroll;
        app.display_filter = c.filter;
        draw_app(app, app.frame_area);
        app.handle_key(key(KeyCode::Enter));
        EXPECT_EQ(app.selected_packet, c.selected);
        EXPECT_EQ(app.packet_follow, c.follow);
        EXPECT_EQ(app.packet_scroll, c.scroll);
    }
}

// Draws a frame as the run loop does and gives the packet number drawn on a list row; 0 for none.
std::uint64_t drawn_number(App& app, std::uint16_t row) {
    return lumacord::testing::drawn_number(draw_app(app, app.frame_area), row);
}

// A left press on a list row selects the packet drawn on it, in follow mode and under a filter too;
// the list then starts at that packet, so it stays in view.
TEST(PacketKeys, ClickSelectsThePacketUnderThePointer) {
    struct Case {
        const char* name;
        std::uint16_t height;
        bool follow;
        std::size_t scroll;
        std::optional<std::string> filter;
        std::uint16_t row;
    };
    const Case cases[] = {
        {"follow", 40, true, 0, std::nullopt, 6},
        {"scrolled", 40, false, 10, std::nullopt, 6},
        {"follow under a filter", 50, true, 0, "udp", 9},
        {"scrolled under a filter", 50, false, 4, "tcp", 5},
        {"last row of the list", 50, true, 0, std::nullopt, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        prepare(app);
        app.frame_area = tui::Rect{0, 0, 200, c.height};
        add_numbered(app, 1, 100);
        app.packet_follow = c.follow;
        app.packet_scroll = c.scroll;
        app.display_filter = c.filter;
        const std::uint64_t under_pointer = drawn_number(app, c.row);
        ASSERT_NE(under_pointer, 0u);
        app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 60, c.row});
        EXPECT_EQ(app.selected_packet, under_pointer);
        EXPECT_FALSE(app.packet_follow);
        // The list now starts at the clicked packet, or ends on its last page: it stays in view.
        bool shown = false;
        for (std::uint16_t row = 5; row < c.height - 19; ++row) shown = shown || drawn_number(app, row) == under_pointer;
        EXPECT_TRUE(shown);
        if (c.scroll == 10) {
            EXPECT_EQ(drawn_number(app, 5), under_pointer);
        }
    }

    App app = App::for_tests();
    prepare(app);
    add_numbered(app, 1, 3);
    app.packet_follow = true;
    const auto press = [&](std::uint16_t row) {
        draw_app(app, app.frame_area);
        app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 60, row});
    };
    for (std::uint16_t row : {0, 3, 4, 8, 43}) press(row);  // header, border, titles, below the packets, footer
    EXPECT_FALSE(app.selected_packet);
    EXPECT_TRUE(app.packet_follow);
    app.stream_view_open = true;
    press(5);
    EXPECT_FALSE(app.selected_packet);
    app.stream_view_open = false;
    app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Right, 60, 5});
    EXPECT_FALSE(app.selected_packet);
    press(7);
    EXPECT_EQ(app.selected_packet, 3u);
    EXPECT_EQ(app.packet_scroll, 2u);
}

// Packets arrive between the frame and the click or Enter (about 90 a second in a live capture,
// up to a second before the key): the click and Enter still pick the packet drawn on the row, and
// the next frame draws it highlighted. At 80x24 the list has three rows, so picking from the list
// as it is at click time chose packets never drawn at all. A full store that has let the drawn
// packet go selects nothing.
TEST(PacketKeys, ClickAndEnterPickThePacketDrawnWhilePacketsArrive) {
    struct Case {
        const char* name;
        tui::Rect frame;
        std::optional<std::string> filter;
        std::uint16_t row;
    };
    const Case cases[] = {
        {"200x50", tui::Rect{0, 0, 200, 50}, std::nullopt, 20},
        {"80x24", tui::Rect{0, 0, 80, 24}, std::nullopt, 6},
        {"under a filter", tui::Rect{0, 0, 120, 40}, "udp", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool enter : {false, true}) {
            App app = App::for_tests();
            prepare(app);
            add_numbered(app, 1, 500);
            app.packet_follow = true;
            app.display_filter = c.filter;
            app.frame_area = c.frame;
            const std::uint16_t row = enter ? 5 : c.row;
            const std::uint64_t drawn = drawn_number(app, row);
            ASSERT_NE(drawn, 0u);
            add_numbered(app, 501, 590);  // a second's worth
            if (enter) app.handle_key(key(KeyCode::Enter));
            else app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 40, row});
            EXPECT_EQ(app.selected_packet, drawn) << (enter ? "Enter" : "click");
            if (enter) continue;
            EXPECT_FALSE(app.packet_follow);
            // More arrive before the next frame; the clicked packet is drawn, highlighted.
            add_numbered(app, 591, 600);
            const tui::Buffer buf = draw_app(app, c.frame);
            bool highlighted = false;
            for (std::uint16_t y = 5; y < c.frame.height; ++y)
                if (lumacord::testing::drawn_number(buf, y) == drawn) highlighted = buf.cell(4, y).bg == app.theme.selection_bg;
            EXPECT_TRUE(highlighted);
        }
    }

    // The store keeps the newest 5,000: the top rows drawn are let go by the click.
    App app = App::for_tests();
    prepare(app);
    add_numbered(app, 1, 5000);
    app.packet_follow = false;
    app.packet_scroll = 0;
    ASSERT_EQ(drawn_number(app, 5), 1u);
    add_numbered(app, 5001, 5010);
    app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 40, 5});
    EXPECT_FALSE(app.selected_packet);
    app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 40, 16});  // packet 12, now at 1
    EXPECT_EQ(app.selected_packet, 12u);
    EXPECT_EQ(app.packet_scroll, 1u);
}

// The arrows move the cursor through the packets the list shows: the whole store without a filter,
// only the matching packets under one, continuing from a clicked row.
TEST(PacketKeys, ArrowsMoveThroughTheListedPackets) {
    App app = App::for_tests();
    prepare(app);
    add_numbered(app, 1, 100);
    app.packet_follow = true;
    app.packet_scroll = 95;
    app.handle_key(key(KeyCode::PageDown));
    EXPECT_EQ(app.packet_scroll, 99u);
    EXPECT_EQ(app.selected_packet, 100u);
    EXPECT_FALSE(app.packet_follow);

    app.display_filter = "udp";  // the even numbers
    app.packet_scroll = 0;
    app.handle_key(key(KeyCode::Down));
    EXPECT_EQ(app.selected_packet, 4u);
    // The list now starts at its second entry (4), so row 7 holds the fourth: 8.
    draw_app(app, app.frame_area);
    app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 60, 7});
    EXPECT_EQ(app.selected_packet, 8u);
    app.handle_key(ch(U'j'));
    EXPECT_EQ(app.selected_packet, 10u);
    app.handle_key(key(KeyCode::PageDown));
    EXPECT_EQ(app.selected_packet, 30u);
    for (int i = 0; i < 4; ++i) app.handle_key(key(KeyCode::PageDown));  // clamped to the last listed packet
    EXPECT_EQ(app.selected_packet, 100u);
    EXPECT_EQ(app.packet_scroll, 49u);

    app.display_filter = "arp";  // nothing listed: the selection stays
    app.handle_key(key(KeyCode::Up));
    EXPECT_EQ(app.selected_packet, 100u);
}

TEST(PacketKeys, StreamViewOpensOnAStreamAndTakesItsKeys) {
    App app = App::for_tests();
    prepare(app);
    add_frame(app, frames::ethernet(0x0806, frames::arp(1, frames::mac_a, frames::host_a, {}, frames::host_b)));
    const auto tcp = add_frame(app, frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(40000, 80, 0x02))));
    ASSERT_TRUE(tcp && tcp->stream);
    add_frame(app, frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(40000, 80, 0x18, frames::text("hello")))));

    app.handle_key(ch(U's'));  // nothing selected
    EXPECT_FALSE(app.stream_view_open);
    app.selected_packet = 1;   // the ARP packet has no stream
    app.handle_key(ch(U's'));
    EXPECT_FALSE(app.stream_view_open);
    // Direction and hex keys mean nothing while the view is closed.
    app.handle_key(ch(U'h'));
    app.handle_key(key(KeyCode::Right));
    EXPECT_FALSE(app.stream_hex);
    EXPECT_EQ(app.stream_direction, StreamDirection::Both);

    app.selected_packet = tcp->number;
    app.stream_hex = true;
    app.stream_scroll = 9;
    app.stream_direction = StreamDirection::BtoA;
    app.handle_key(ch(U's'));
    EXPECT_TRUE(app.stream_view_open);
    EXPECT_EQ(app.selected_stream, tcp->stream);
    EXPECT_EQ(app.stream_scroll, 0u);
    EXPECT_FALSE(app.stream_hex);
    EXPECT_EQ(app.stream_direction, StreamDirection::Both);

    // The stream shown keeps its payload while other conversations fill the table's budget; once
    // the view closes it gives way like any other.
    auto fill_budget = [&app](std::uint16_t first_port) {
        auto& tracker = app.packets.shared().streams->tracker;
        const std::vector<std::uint8_t> big(0x200000, 'x');
        for (std::size_t i = 0; i <= collectors::packets::StreamTracker::max_total_stored_bytes / big.size(); ++i)
            tracker.track("10.9.0.1", static_cast<std::uint16_t>(first_port + i), "10.9.0.2", 80, true, big, 9, "t",
                          std::nullopt, 0);
    };
    fill_budget(1000);
    EXPECT_EQ(app.packets.stream(*tcp->stream)->segments.size(), 1u);
    app.handle_key(key(KeyCode::Esc));
    fill_budget(2000);
    EXPECT_TRUE(app.packets.stream(*tcp->stream)->segments.empty());
    app.handle_key(ch(U's'));

    const std::pair<KeyEvent, StreamDirection> steps[] = {{key(KeyCode::Right), StreamDirection::AtoB},
                                                          {key(KeyCode::Left), StreamDirection::BtoA},
                                                          {ch(U'a'), StreamDirection::Both}};
    for (const auto& [k, direction] : steps) {
        app.handle_key(k);
        EXPECT_EQ(app.stream_direction, direction);
    }
    app.handle_key(ch(U'h'));
    EXPECT_TRUE(app.stream_hex);
    app.handle_key(ch(U'h'));
    EXPECT_FALSE(app.stream_hex);

    // x empties store and stream table and leaves the view open on no stream: ids start at 0
    // again, so the old id would soon name another conversation.
    app.bookmarks = {1};
    app.packet_scroll = 1;
    app.handle_key(ch(U'x'));
    EXPECT_TRUE(app.packets.packets().empty());
    EXPECT_TRUE(app.packets.all_streams().empty());
    EXPECT_TRUE(app.stream_view_open);
    EXPECT_FALSE(app.selected_stream);
    EXPECT_EQ(app.packet_scroll, 0u);
    EXPECT_FALSE(app.selected_packet);
    EXPECT_TRUE(app.bookmarks.empty());

    app.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(app.stream_view_open);
    EXPECT_FALSE(app.selected_stream);
}

TEST(PacketKeys, CaptureFollowAndInterface) {
    App app = App::for_tests();
    prepare(app);
    int starts = 0;
    app.passes.capture = [&] { ++starts; };
    app.interfaces = {iface("lo", true), iface("eth0", true),
                      iface("down0", false), iface("wlan0", true)};

    app.handle_key(ch(U'c'));
    EXPECT_EQ(starts, 1);
    app.packets.shared().capturing->store(true);
    app.capture_interface = "eth0";
    app.handle_key(ch(U'i'));  // not while capturing
    EXPECT_EQ(app.capture_interface, "eth0");
    app.handle_key(ch(U'c'));
    EXPECT_FALSE(app.packets.capturing());
    EXPECT_EQ(starts, 1);

    const std::pair<std::string, std::string> steps[] = {
        {"eth0", "wlan0"}, {"wlan0", "lo"}, {"down0", "lo"}, {"nosuch", "lo"}};
    for (const auto& [from, to] : steps) {
        app.capture_interface = from;
        app.handle_key(ch(U'i'));
        EXPECT_EQ(app.capture_interface, to) << from;
    }
    app.interfaces = {iface("down0", false)};
    app.handle_key(ch(U'i'));
    EXPECT_EQ(app.capture_interface, "lo");
    EXPECT_EQ(up_interface_names({iface("a", true), iface("b", false), iface("c", true)}),
              (std::vector<std::string>{"a", "c"}));

    const bool follow = app.packet_follow;
    app.handle_key(ch(U'f'));
    EXPECT_EQ(app.packet_follow, !follow);
    app.stream_view_open = true;  // f works with the view open too
    app.handle_key(ch(U'f'));
    EXPECT_EQ(app.packet_follow, follow);
}

// w writes the shown packets (the committed filter, else all) and reports the count tshark reads.
TEST(PacketKeys, PcapExport) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    App app = App::for_tests();
    prepare(app);
    for (unsigned i = 0; i < 10; ++i) {
        const auto frame = i < 3 ? frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(40000 + i, 80, 0x02)))
                                 : frames::ethernet(0x0800, frames::ipv4(17, frames::udp(5000 + i, 9, {})));
        ASSERT_TRUE(add_frame(app, frame));
    }

    auto export_with = [&](std::optional<std::string> filter, std::optional<std::string> typing) {
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove(entry);
        app.display_filter = std::move(filter);
        app.display_filter_input = typing.value_or("");
        app.handle_key(ch(U'w'));
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) files.push_back(entry.path());
        return files;
    };
    struct Case {
        std::optional<std::string> filter;
        std::optional<std::string> typing;  // an uncommitted input changes nothing
        std::size_t written;
    };
    const Case cases[] = {{"tcp", std::nullopt, 3}, {"port ==", std::nullopt, 10}, {std::nullopt, "tcp", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.value_or("(none)"));
        const auto files = export_with(c.filter, c.typing);
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        EXPECT_TRUE(name.starts_with("lumacord_capture_") && name.ends_with(".pcap")) << name;
        EXPECT_EQ(name.size(), std::string("lumacord_capture_20260101_120000.pcap").size()) << name;
        EXPECT_EQ(app.status_message, fmt::format("Saved {} packets to {}/{}", c.written, home.path().string(), name));
        EXPECT_EQ(app.status_ticks, 0u);
        auto out = collectors::command::run({"tshark", "-r", files[0].string()}, {.timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_text : out.error());
        EXPECT_EQ(out->stdout_lines().size(), c.written);
    }

    // Measured: a second export within the same second failed with "File exists". An existing
    // file is never overwritten: the name moves on to -2, -3 …, and the status names the file.
    const auto first = export_with("tcp", std::nullopt);
    ASSERT_EQ(first.size(), 1u);
    const std::string stem = first[0].string().substr(0, first[0].string().size() - 5);
    std::filesystem::remove(first[0]);
    for (const auto& taken : {stem + ".pcap", stem + "-2.pcap"}) {
        std::ofstream(taken) << "old";
    }
    app.handle_key(ch(U'w'));
    EXPECT_EQ(app.status_message, fmt::format("Saved 3 packets to {}-3.pcap", stem));
    EXPECT_EQ(testing::read_text(stem + ".pcap"), "old");
    EXPECT_EQ(testing::read_text(stem + "-2.pcap"), "old");
    auto again = collectors::command::run({"tshark", "-r", stem + "-3.pcap"}, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(again.ok() && again->success());
    EXPECT_EQ(again->stdout_lines().size(), 3u);

    env.set("HOME", (home.path() / "missing").string());
    app.handle_key(ch(U'w'));
    ASSERT_TRUE(app.status_message);
    EXPECT_TRUE(app.status_message->starts_with("Export failed: Failed to create " + home.path().string() +
                                                "/missing/lumacord_capture_"))
        << *app.status_message;
}

}  // namespace
}  // namespace lumacord
