// The band-splitting rule documented in layout.hpp.
#include "tui/layout.hpp"

#include <algorithm>
#include <numeric>

namespace lumacord::tui {

namespace {

using Kind = Constraint::Kind;

// Step 1 for one band. Length, Min and Max may ask for more than `space`; band_sizes cuts them
// down later.
std::uint32_t wanted(const Constraint& c, std::uint32_t space) {
    switch (c.kind) {
        case Kind::Length:
        case Kind::Min:
        case Kind::Max: return c.a;
        // Rounds down: half of 7 cells is 350 / 100 = 3.
        case Kind::Percentage: return static_cast<std::uint32_t>(std::uint64_t{space} * std::min(c.a, 100u) / 100);
        case Kind::Ratio:
            if (c.b == 0) return 0;
            // `a` can be any 32-bit number, so the product needs 64 bits, and the cap comes before
            // the narrowing. Ratio(3, 2) of 80 cells gives 120, cut to 80.
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{space} * c.a / c.b, space));
        case Kind::Fill: return 0;
    }
    return 0;
}

// Adds `extra` to the sizes of the chosen bands in proportion to their weights; earlier bands
// take the remainder one cell each.
void share(std::vector<std::uint32_t>& sizes, const std::vector<std::size_t>& bands,
           const std::vector<std::uint64_t>& weights, std::uint32_t extra) {
    std::uint64_t total = std::accumulate(weights.begin(), weights.end(), std::uint64_t{0});
    std::vector<std::uint64_t> w = weights;
    // With no weight at all the division below would be by zero, so every band counts as 1.
    if (total == 0) {
        std::fill(w.begin(), w.end(), 1);
        total = w.size();
    }
    std::uint32_t given = 0;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        auto part = static_cast<std::uint32_t>(extra * w[i] / total);
        sizes[bands[i]] += part;
        given += part;
    }
    // Rounding down loses less than one cell per weighted band, so one pass hands out the whole
    // remainder. Bands of weight 0 are skipped: 5 cells over weights 0, 1, 1 give 0, 2, 2 first
    // and then 0, 3, 2.
    for (std::size_t i = 0; given < extra && i < bands.size(); ++i) {
        if (w[i] == 0) continue;
        sizes[bands[i]] += 1;
        ++given;
    }
}

}  // namespace

std::vector<std::uint16_t> band_sizes(std::uint16_t space, const std::vector<Constraint>& constraints) {
    const std::size_t n = constraints.size();
    std::vector<std::uint32_t> sizes(n);
    // 64 bits, because a few large Length values would wrap a 32-bit sum and look as if they
    // fitted.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sizes[i] = wanted(constraints[i], space);
        sum += sizes[i];
    }
    // Asking for 6, 6 and 3 cells out of 10 yields 6, 4 and 0.
    if (sum > space) {
        std::uint32_t left = space;
        for (auto& s : sizes) {
            s = std::min(s, left);
            left -= s;
        }
    } else if (sum < space && n > 0) {
        const auto extra = static_cast<std::uint32_t>(space - sum);
        std::vector<std::size_t> fills, mins;
        std::vector<std::uint64_t> fill_weights;
        for (std::size_t i = 0; i < n; ++i) {
            if (constraints[i].kind == Kind::Fill) {
                fills.push_back(i);
                fill_weights.push_back(constraints[i].a);
            } else if (constraints[i].kind == Kind::Min) {
                mins.push_back(i);
            }
        }
        if (!fills.empty()) {
            share(sizes, fills, fill_weights, extra);
        } else if (!mins.empty()) {
            // The minimums themselves do not weigh in: Min(5) and Min(10) in 20 cells share the
            // spare 5 as 3 and 2, ending at 8 and 12.
            share(sizes, mins, std::vector<std::uint64_t>(mins.size(), 1), extra);
        } else {
            for (std::size_t i = n; i-- > 0;) {
                if (constraints[i].kind != Kind::Max) {
                    sizes[i] += extra;
                    break;
                }
            }
        }
    }
    std::vector<std::uint16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(sizes[i], space));
    return out;
}

std::vector<Rect> Layout::split(Rect area) const {
    const Rect inner = area.inner(margin_);
    const bool horizontal = direction_ == Direction::Horizontal;
    const std::uint16_t length = horizontal ? inner.width : inner.height;
    const std::uint16_t start = horizontal ? inner.x : inner.y;
    const std::uint32_t end = std::uint32_t{start} + length;
    const std::size_t n = constraints_.size();
    // Gaps lie only between bands; the test also keeps n - 1 from wrapping when there are no
    // constraints.
    const std::uint64_t gaps = n > 1 ? std::uint64_t{spacing_} * (n - 1) : 0;
    const auto space = static_cast<std::uint16_t>(gaps >= length ? 0 : length - gaps);
    const std::vector<std::uint16_t> sizes = band_sizes(space, constraints_);

    std::vector<Rect> out;
    out.reserve(n);
    // Spacing is added after empty bands too, so `pos` can run past the end. With length 5,
    // spacing 3 and three bands, the positions are 0, 3 and 6 from the start; the last is pinned
    // to 5 with size 0, so each constraint still gets its rectangle.
    std::uint64_t pos = start;
    for (std::size_t i = 0; i < n; ++i) {
        const auto p = static_cast<std::uint16_t>(std::min<std::uint64_t>(pos, end));
        const auto s = static_cast<std::uint16_t>(std::min<std::uint64_t>(sizes[i], end - p));
        out.push_back(horizontal ? Rect{p, inner.y, s, inner.height} : Rect{inner.x, p, inner.width, s});
        pos += sizes[i] + std::uint64_t{spacing_};
    }
    return out;
}

}  // namespace lumacord::tui
