// The Insights tab's `a` key and the tick's snapshot: both reach the engine's worker, which here
// meets a refused port, so its status tells whether a request went out.
#include <gtest/gtest.h>

#include <string>

#include "../http_stub.hpp"
#include "../wait_until.hpp"
#include "app.hpp"
#include "collectors/packets/capture.hpp"

namespace lumacord {
namespace {

using collectors::insights::AiStatus;
using lumacord::testing::wait_until;
using tui::KeyCode;
using tui::KeyEvent;

LumacordConfig insights_on() {
    LumacordConfig config;
    config.insights_enabled = true;
    config.insights_endpoint = "http://127.0.0.1:" + std::to_string(lumacord::testing::refused_port());
    return config;
}

void add_packet(App& app) {
    collectors::packets::PacketRecord r;
    r.number = 1;
    r.protocol = "TCP";
    r.dst = "10.0.0.1";
    std::vector<std::shared_ptr<const collectors::packets::PacketRecord>> batch{
        std::make_shared<const collectors::packets::PacketRecord>(std::move(r))};
    collectors::packets::flush_batch(*app.packets.shared().packets, batch);
}

TEST(InsightsKeys, RunAiKeyHandsTheWorkerASnapshot) {
    App app = App::for_tests(insights_on());
    app.current_tab = Tab::Insights;
    app.handle_key(KeyEvent{KeyCode::Char(U'a')});
    ASSERT_TRUE(wait_until([&] { return app.insights->snapshots_handled() == 1; }));
    EXPECT_EQ(app.insights->status().kind, AiStatus::Kind::Idle);  // an empty store is never sent

    add_packet(app);
    app.current_tab = Tab::Stats;
    app.handle_key(KeyEvent{KeyCode::Char(U'a')});  // not the Insights tab: nothing
    app.current_tab = Tab::Insights;
    app.handle_key(KeyEvent{KeyCode::Char(U'a')});
    // The worker counts a snapshot after its request has set the status.
    ASSERT_TRUE(wait_until([&] { return app.insights->snapshots_handled() == 2; }));
    EXPECT_EQ(app.insights->status().kind, AiStatus::Kind::Unavailable);
}

TEST(InsightsKeys, TickSubmitsOnlyWhileNotPaused) {
    App app = App::for_tests(insights_on());
    add_packet(app);
    app.paused = true;
    app.tick();
    app.paused = false;
    EXPECT_EQ(app.insights->snapshots_handled(), 0u);
    app.tick();
    ASSERT_TRUE(wait_until([&] { return app.insights->status().kind == AiStatus::Kind::Unavailable; }));

    App off = App::for_tests();
    off.tick();  // no engine: nothing to hand over
    EXPECT_FALSE(off.insights);
}

}  // namespace
}  // namespace lumacord
