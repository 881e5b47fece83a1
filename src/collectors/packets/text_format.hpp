// Text formatting for the dissectors, which build several lines for every captured packet: the
// format string is compiled, and the text is built in an inline buffer first, so each line costs
// exactly one allocation instead of one per growth step.
#pragma once

#include <iterator>
#include <string>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace lumacord::collectors::packets {

template <typename Format, typename... Args>
std::string format_text(const Format& format, Args&&... args) {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    return std::string(buffer.data(), buffer.size());
}

}  // namespace lumacord::collectors::packets
