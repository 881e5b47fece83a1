// The JSON text of the files written for the user (connection exports, incident bundles). Such a
// file is read with `cat` and `less` as often as by a program, so no control character reaches it
// raw: nlohmann escapes the C0 controls, and DEL and the C1 controls (U+009B is a terminal's CSI)
// are escaped here too. Bytes that are not UTF-8 become U+FFFD and never abort the dump.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumacord {

// `value` indented by `indent` spaces per level, with no final newline.
std::string export_json_text(const nlohmann::json& value, int indent = 2);
std::string export_json_text(const nlohmann::ordered_json& value, int indent = 2);

// Escapes DEL and the C1 controls of a JSON text nlohmann wrote: outside strings it writes ASCII
// structure only, so every such character stands inside a string, where "\u007f" is its escape.
std::string escape_json_controls(std::string text);

}  // namespace lumacord
