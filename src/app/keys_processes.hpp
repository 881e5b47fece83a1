// What the Processes tab's clicks are built on: the row a click lands on.
#pragma once

#include <cstdint>

namespace lumacord {

class App;

// A left press on terminal row `row` of the Processes tab: selects the entry the last frame drew
// there (a row below the last entry: that entry), at its place in the list now. Presses outside
// the table's rows, and an entry that has gone since, change nothing.
void select_process_at(App& app, std::uint16_t row);

}  // namespace lumacord
