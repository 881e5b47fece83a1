// What the Timeline tab's Enter and list click are built on.
#pragma once

#include <cstdint>

namespace lumacord {

class App;

// A left press on terminal row `row` of the Timeline tab: selects the event the last frame drew
// there, at its place in the list now. Presses off the drawn event rows, and an event that has
// gone since, change nothing.
void select_timeline_event_at(App& app, std::uint16_t row);

}  // namespace lumacord
