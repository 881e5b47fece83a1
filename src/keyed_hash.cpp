// SipHash-1-3 (Aumasson and Bernstein's SipHash with one compression and three finalisation
// rounds), and the per-table secrets.
#include "keyed_hash.hpp"

#include <sys/random.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>

#include <unistd.h>

namespace lumacord::keyed_hash {

namespace {

// Works on the caller's four words in place, so compress and finish repeat it C or D times on the
// same state. Additions wrap modulo 2^64 by design, and the order of the steps is part of the
// hash.
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starting at p[7] leaves p[0] in the lowest byte on a machine of any byte order: 01 02
    // followed by six zeros gives 0x0201. Reading bytewise also lets p be unaligned.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The process's own secret, read from the kernel once. Should the kernel refuse (no getrandom,
// a seccomp filter), the clocks and the pid still keep the key from being known in advance.
HashKey process_secret() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait for it.
    static const HashKey secret = [] {
        HashKey key;
        unsigned char bytes[16] = {};
        std::size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            // A short read only advances `got`, and the loop asks for the rest.
            if (n > 0) got += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        if (got == sizeof bytes) {
            key.k0 = load_le64(bytes);
            key.k1 = load_le64(bytes + 8);
        } else {
            key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            key.k1 = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                     (static_cast<std::uint64_t>(::getpid()) << 32);
        }
        return key;
    }();
    return secret;
}

}  // namespace

HashKey HashKey::random() {
    static std::atomic<std::uint64_t> drawn{0};
    const HashKey secret = process_secret();
    // Relaxed order is enough, since callers need distinct numbers and no ordering of other
    // memory.
    const std::uint64_t n = drawn.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t first[2] = {n, 0};
    // The second word, 0 or 1, separates the two inputs; without it k0 and k1 would be equal.
    const std::uint64_t second[2] = {n, 1};
    return HashKey{siphash13(secret, first, sizeof first), siphash13(secret, second, sizeof second)};
}

template <int C, int D>
void BasicSipHasher<C, D>::compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

template <int C, int D>
void BasicSipHasher<C, D>::write(const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Bytes already waiting in tail_, 0 to 7. Keeping this position across calls makes the hash
    // independent of how the input is split: after 6 bytes, writing 3 completes a word with two
    // and leaves one in tail_.
    std::size_t filled = length_ & 7;
    length_ += length;
    // Top up a part-filled word first.
    while (filled != 0 && length > 0) {
        tail_ |= std::uint64_t{*p++} << (8 * filled);
        --length;
        if (++filled == 8) {
            compress(tail_);
            tail_ = 0;
            filled = 0;
        }
    }
    for (; length >= 8; p += 8, length -= 8) compress(load_le64(p));
    // Any bytes left here start a fresh word, because tail_ is zero once the top-up has ended with
    // input remaining.
    for (std::size_t i = 0; i < length; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
}

template <int C, int D>
std::uint64_t BasicSipHasher<C, D>::finish() const {
    // Working on copies leaves the hasher unchanged, so more can be written after a call.
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // At most 7 bytes wait in tail_, so the top byte is free for the length modulo 256: 258 bytes
    // put 2 there.
    const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
    v3 ^= last;
    for (int i = 0; i < C; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// The member bodies are visible only here, so another pair of round counts needs its own
// instantiation to link.
template class BasicSipHasher<1, 3>;
template class BasicSipHasher<2, 4>;

std::uint64_t siphash13(const HashKey& key, const void* data, std::size_t length) {
    SipHasher h(key);
    h.write(data, length);
    return h.finish();
}

}  // namespace lumacord::keyed_hash
