/*
 * Turns a nlohmann JSON value into text, then rewrites the control characters the library leaves
 * raw. Both export_json_text overloads dump with ASCII-only output off, so accented letters stay
 * readable UTF-8, and send the result through one byte scan.
 */
#include "export_text.hpp"

#include <fmt/format.h>

namespace lumacord {

std::string escape_json_controls(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x7F) {
            out += "\\u007f";
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8, and the dump's text is UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string export_json_text(const nlohmann::json& value, int indent) {
    return escape_json_controls(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string export_json_text(const nlohmann::ordered_json& value, int indent) {
    return escape_json_controls(value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace lumacord
