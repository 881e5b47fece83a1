// Everything a screen needs from the terminal toolkit in one include.
#pragma once

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/clear.hpp"
#include "tui/frame.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/rect.hpp"
#include "tui/sparkline.hpp"
#include "tui/style.hpp"
#include "tui/table.hpp"
#include "tui/text.hpp"
