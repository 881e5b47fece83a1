// The display filter of the packet list: a small expression language ("tcp and port 443", "!dns",
// "ip.src == 10.0.0.5", "contains login") parsed into a tree and matched against packet records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/packets.hpp"

namespace lumacord::collectors::packets {

struct FilterExpr {
    enum class Kind : std::uint8_t {
        Protocol,  // text: the keyword upper-cased; "TCP" and "UDP" also match every packet carried over them
        SrcAddr,   // text, lower-cased: a substring of `src`
        DstAddr,   // text, lower-cased: a substring of `dst`
        AnyAddr,   // text as typed: a substring of `src` or `dst`
        Port,      // number: `src_port`, else `dst_port`
        Stream,    // number: `stream`
        Contains,  // text, lower-cased: a substring of a lower-cased text field of the record
        Not,       // one operand
        And,       // two or more operands, all must match, evaluated left to right
        Or,        // two or more operands, one must match, evaluated left to right
    };

    Kind kind = Kind::Contains;
    std::string text;
    std::uint32_t number = 0;
    // "a and b and c" is one node of three operands rather than nested pairs (it means the same
    // with short-circuit evaluation), so a long chain never makes a deep tree: every tree is at
    // most 33 levels deep, however long the filter text.
    std::vector<FilterExpr> operands;

    bool matches(const PacketRecord& record) const;

    bool operator==(const FilterExpr&) const = default;
};

// Whether `field`, lower-cased as `lowercase` does, contains `needle` (already lower-cased); the
// common all-ASCII case is answered without lower-casing a copy of the field.
bool contains_lowered(std::string_view field, std::string_view needle);

// The filter of a text, or none when it is empty after trimming or does not parse. A negation
// chain deeper than 30 makes the text invalid.
std::optional<FilterExpr> parse_display_filter(std::string_view text);

}  // namespace lumacord::collectors::packets
