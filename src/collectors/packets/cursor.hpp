// Every byte a dissector reads goes through a Cursor. A read that would pass the end of the
// captured bytes reads nothing, yields zero and leaves the cursor short (`ok()` false) for good, so
// a dissector can read a whole header and check once, and never touches memory beyond the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumacord::collectors::packets {

class Cursor {
public:
    constexpr explicit Cursor(std::span<const std::uint8_t> data, std::size_t start = 0) noexcept
        : data_(data), pos_(start <= data.size() ? start : data.size()), ok_(start <= data.size()) {}

    constexpr std::size_t size() const noexcept { return data_.size(); }
    constexpr std::size_t position() const noexcept { return pos_; }
    constexpr std::size_t remaining() const noexcept { return data_.size() - pos_; }
    // False once any read, skip or seek has run past the end.
    constexpr bool ok() const noexcept { return ok_; }
    constexpr bool can_read(std::size_t n) const noexcept { return ok_ && n <= remaining(); }

    constexpr std::uint8_t u8() noexcept {
        if (!can_read(1)) return fail();
        return data_[pos_++];
    }
    constexpr std::uint16_t be16() noexcept {
        if (!can_read(2)) return fail();
        auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    constexpr std::uint32_t be24() noexcept {
        if (!can_read(3)) return fail();
        std::uint32_t v = (std::uint32_t{data_[pos_]} << 16) | (std::uint32_t{data_[pos_ + 1]} << 8) | data_[pos_ + 2];
        pos_ += 3;
        return v;
    }
    constexpr std::uint32_t be32() noexcept {
        if (!can_read(4)) return fail();
        std::uint32_t v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
                          (std::uint32_t{data_[pos_ + 2]} << 8) | data_[pos_ + 3];
        pos_ += 4;
        return v;
    }
    // The next n bytes; empty (and the cursor short) when fewer remain.
    constexpr std::span<const std::uint8_t> bytes(std::size_t n) noexcept {
        if (!can_read(n)) {
            fail();
            return {};
        }
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    constexpr void skip(std::size_t n) noexcept {
        if (!can_read(n)) {
            fail();
            return;
        }
        pos_ += n;
    }
    // Moves to an absolute offset; beyond the end the cursor is short.
    constexpr void seek(std::size_t offset) noexcept {
        if (!ok_ || offset > data_.size()) {
            fail();
            return;
        }
        pos_ = offset;
    }
    // Everything from the position to the end (empty when short).
    constexpr std::span<const std::uint8_t> rest() const noexcept {
        return ok_ ? data_.subspan(pos_) : std::span<const std::uint8_t>{};
    }

private:
    constexpr std::uint8_t fail() noexcept {
        ok_ = false;
        return 0;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_;
    bool ok_;
};

}  // namespace lumacord::collectors::packets
