// The language-model reply under libFuzzer: the input is the chat server's reply body, and also,
// read on its own, the model's text. A reply that is not JSON is an error that never quotes it;
// the text kept from any reply is lines free of control characters, with no run of blank lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "collectors/insights.hpp"

using namespace lumacord;
using fuzz::require;

namespace {

void check_cleaned(std::string_view model_text) {
    const std::string clean = collectors::insights::clean_reply(model_text);
    require(clean.find("\n\n\n") == std::string::npos, "a run of blank lines is kept");
    require(clean.empty() || (clean.front() != '\n' && clean.back() != '\n'), "a blank line is kept at an end");
    std::string_view rest = clean;
    for (;;) {
        const std::size_t end = rest.find('\n');
        require(fuzz::is_terminal_safe(rest.substr(0, end)), "a kept line holds a control character");
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// The error of one body that is no JSON; every other one must give the same, quoting nothing.
const std::string& not_json_error() {
    static const std::string text = collectors::insights::reply_content("{").error();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto content = collectors::insights::reply_content(body);
    if (content.ok()) check_cleaned(*content);
    else require(content.error() == not_json_error(), "an error tells something of the reply");
    check_cleaned(body);
    return 0;
}
