/*
 * Checks, without an app or a screen, which interfaces each filter lets through and how an
 * interface's rates are found by name. The filter joins two sources, the known facts matched by
 * name and the sampled rates, so the samples include one without facts. Both tests build their
 * samples with the same small helper.
 */
#include "ui/interfaces.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace lumacord::ui::interfaces {
namespace {

InterfaceStats row(const char* name, double rx, double tx) {
    InterfaceStats s;
    s.name = name;
    s.rx_rate = rx;
    s.tx_rate = tx;
    return s;
}

TEST(InterfacePassesFilter, Table) {
    std::vector<InterfaceInfo> infos(4);
    infos[0].name = "eth0";
    infos[0].is_up = true;
    infos[1].name = "eth1";
    infos[1].is_up = false;
    infos[2].name = "wlan0";
    infos[2].is_up = true;
    infos[3].name = "eth0";  // only the first entry of a name counts
    infos[3].is_up = false;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    const InterfaceStats up_busy = row("eth0", 10, 0);
    const InterfaceStats up_idle = row("wlan0", 0, 0);
    const InterfaceStats down_busy = row("eth1", 0, 5);
    // Has traffic but no entry in infos, so it is not Active; Vpn still accepts it, going by the
    // name.
    const InterfaceStats no_facts = row("wg0", 1, 1);
    // Comparisons with NaN are false, so such rates must count as no traffic: rejected by Active,
    // accepted by Idle.
    const InterfaceStats nan_rates = row("eth0", nan, nan);
    struct Case {
        InterfaceFilter filter;
        const InterfaceStats* stats;
        bool want;
    };
    const Case cases[] = {
        {InterfaceFilter::Active, &up_busy, true},    {InterfaceFilter::Active, &up_idle, false},
        {InterfaceFilter::Active, &down_busy, false}, {InterfaceFilter::Active, &no_facts, false},
        {InterfaceFilter::Active, &nan_rates, false}, {InterfaceFilter::All, &down_busy, true},
        {InterfaceFilter::Wifi, &up_idle, true},      {InterfaceFilter::Wifi, &up_busy, false},
        {InterfaceFilter::Vpn, &no_facts, true},      {InterfaceFilter::Idle, &up_idle, true},
        {InterfaceFilter::Idle, &down_busy, false},   {InterfaceFilter::Idle, &nan_rates, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interface_passes_filter(c.filter, infos, *c.stats), c.want)
            << label(c.filter) << " " << c.stats->name;
}

TEST(FindInterfaceStats, ExactNameFirstMatch) {
    // The longer name comes first and the duplicate last, so only an exact, first match gives the
    // rate 2.
    std::vector<InterfaceStats> list = {row("eth0.100", 1, 0), row("eth0", 2, 0), row("eth0", 3, 0)};
    const auto found = find_interface_stats(list, "eth0");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->rx_rate, 2);
    EXPECT_FALSE(find_interface_stats(list, "eth"));
    EXPECT_FALSE(find_interface_stats({}, "eth0"));
}

}  // namespace
}  // namespace lumacord::ui::interfaces
