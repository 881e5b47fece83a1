// What the Interfaces tab's clicks are built on: the row a click lands on.
#pragma once

#include <cstdint>

namespace lumacord {

class App;

// A left press on terminal row `row` of the Interfaces tab as last drawn: selects the table row
// under the pointer. Presses outside the table's rows change nothing.
void select_interface_at(App& app, std::uint16_t row);

}  // namespace lumacord
