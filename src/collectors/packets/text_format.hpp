// Text formatting for the dissectors, which build several lines for every captured packet: the
// format string is compiled, and the text is built in an inline buffer first, so each line costs
// exactly one allocation instead of one per growth step.
#pragma once

#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

namespace lumacord::collectors::packets {

// The detail pane's lines as the dissectors write them, outermost layer first. The capture thread
// leaves them unwritten: they are most of a small record's heap blocks and formatting, and only
// the record on screen needs them, so that one remakes them from its frame. The arguments of add()
// are computed either way, so a line whose arguments cost a lookup or a string asks wanted() first.
class DetailLines {
public:
    explicit DetailLines(bool wanted = true) : wanted_(wanted) {}

    bool wanted() const { return wanted_; }

    template <typename Format, typename... Args>
    void add(const Format& format, Args&&... args) {
        if (wanted_) lines_.push_back(format_text(format, std::forward<Args>(args)...));
    }
    void add_line(std::string line) {
        if (wanted_) lines_.push_back(std::move(line));
    }

    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> take() { return std::move(lines_); }

private:
    bool wanted_;
    std::vector<std::string> lines_;
};

}  // namespace lumacord::collectors::packets
