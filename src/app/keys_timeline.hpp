// What the Timeline tab's Enter and list click are built on.
#pragma once

#include <cstdint>

namespace lumacord {

class App;

// A left press on terminal row `row` of the Timeline tab as last drawn: selects the event drawn
// there. Presses off the drawn event rows change nothing.
void select_timeline_event_at(App& app, std::uint16_t row);

}  // namespace lumacord
