// The one helper that searches the dissectors' constexpr name tables.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace lumacord::collectors::packets {

template <class Key>
using NameEntry = std::pair<Key, std::string_view>;

// The name of `key`, or none. The tables are a few dozen entries: a linear scan beats anything
// cleverer at that size.
template <class Key, std::size_t N>
constexpr std::optional<std::string_view> find_name(const std::array<NameEntry<Key>, N>& table, Key key) noexcept {
    for (const auto& [k, name] : table)
        if (k == key) return name;
    return std::nullopt;
}

}  // namespace lumacord::collectors::packets
