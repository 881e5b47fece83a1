// Hashing for tables whose keys come from the network (addresses, ports, names). A fixed hash lets
// a sender pick keys that all land in one run of cells and make every packet cost a long probe, so
// these tables hash with SipHash-1-3 under a secret drawn for each table: what a sender sees gives
// it no way to tell which keys collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumacord::keyed_hash {

// 128 bits of secret.
struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    // A key no other table shares: drawn from the kernel's random source once per process and
    // stretched by a counter, so making a table costs no system call.
    static HashKey random();

    bool operator==(const HashKey&) const = default;
};

// SipHash over bytes written in pieces: `C` compression rounds per 8 bytes and `D` at the end.
// Texts are written with their length, so ("ab", "c") and ("a", "bc") differ. The tables use
// SipHash-1-3; SipHash-2-4 is here because its published test vectors check the rounds.
template <int C, int D>
class BasicSipHasher {
public:
    explicit BasicSipHasher(const HashKey& key)
        : v0_(key.k0 ^ 0x736f6d6570736575ull),
          v1_(key.k1 ^ 0x646f72616e646f6dull),
          v2_(key.k0 ^ 0x6c7967656e657261ull),
          v3_(key.k1 ^ 0x7465646279746573ull) {}

    void write(const void* data, std::size_t length);
    void write_text(std::string_view text) {
        write_u64(text.size());
        write(text.data(), text.size());
    }
    template <class T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    void write_int(T value) {
        write(&value, sizeof value);
    }
    void write_u64(std::uint64_t value) { write_int(value); }

    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // bytes not yet compressed, little-endian
    std::size_t length_ = 0;    // bytes written so far
};

using SipHasher = BasicSipHasher<1, 3>;
extern template class BasicSipHasher<1, 3>;
extern template class BasicSipHasher<2, 4>;

std::uint64_t siphash13(const HashKey& key, const void* data, std::size_t length);

// A hash functor for unordered containers keyed by texts or integers from the network. A
// default-made functor draws its own key, so every table has its own secret; copies share it.
// Heterogeneous lookup by string_view works for text keys.
struct KeyedHash {
    using is_transparent = void;

    HashKey key = HashKey::random();

    std::size_t operator()(std::string_view text) const noexcept {
        SipHasher h(key);
        h.write_text(text);
        return static_cast<std::size_t>(h.finish());
    }
    std::size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
    std::size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }
    template <class T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    std::size_t operator()(T value) const noexcept {
        return static_cast<std::size_t>(siphash13(key, &value, sizeof value));
    }
};

}  // namespace lumacord::keyed_hash
