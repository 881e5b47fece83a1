#!/usr/bin/perl
# Builds the GeoIP fixture databases in the MaxMind DB format: a city database, an ASN database,
# and (with "bench N") a city database of N distinct /24 networks for the benchmark.
#   make_geo_db.pl DIR            -> DIR/city.mmdb, DIR/asn.mmdb
#   make_geo_db.pl DIR bench N    -> DIR/bench-city.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($dir, $mode, $count) = @ARGV;
die "usage: $0 DIR [bench N]\n" unless $dir;

sub tree {
    my ($type, $types) = @_;
    # Reserved networks stay: the fixtures live in the documentation ranges.
    return MaxMind::DB::Writer::Tree->new(
        ip_version => 6, record_size => 28, database_type => $type, languages => ['en'],
        description => { en => "lumacord test $type" }, map_key_type_callback => sub { $types->{ $_[0] } },
        remove_reserved_networks => 0);
}

my %city_types = (country => 'map', city => 'map', names => 'map', iso_code => 'utf8_string', en => 'utf8_string');
sub place {
    my ($code, $country, $city) = @_;
    my %record = (country => { iso_code => $code, names => { en => $country } });
    $record{city} = { names => { en => $city } } if defined $city;
    return \%record;
}

sub write_tree {
    my ($tree, $path) = @_;
    open my $fh, '>:raw', $path or die "$path: $!";
    $tree->write_tree($fh);
    close $fh or die "$path: $!";
}

if (($mode // '') eq 'bench') {
    my $tree = tree('GeoIP2-City', \%city_types);
    for my $i (0 .. $count - 1) {
        my ($a, $b) = (int($i / 256), $i % 256);
        $tree->insert_network(sprintf('%d.%d.%d.0/24', 20 + int($a / 256), $a % 256, $b),
                              place('ZZ', "Country $i", "City $i"));
    }
    write_tree($tree, "$dir/bench-city.mmdb");
    exit 0;
}

my $city = tree('GeoIP2-City', \%city_types);
$city->insert_network('203.0.113.0/24', place('GB', 'United Kingdom', 'London'));
$city->insert_network('198.51.100.0/24', place('FR', 'France'));
$city->insert_network('2001:db8::/32', place('DE', 'Germany', 'Berlin'));
$city->insert_network('1.1.1.0/24', place('ZZ', 'Testland', 'Lab City'));
# Public addresses, which the whois resolver asks about too (it never asks about the documentation
# ranges above).
$city->insert_network('81.2.69.0/24', place('GB', 'United Kingdom', 'London'));
$city->insert_network('80.67.169.0/24', place('FR', 'France'));
# Hostile texts, as a forged database could hold them.
$city->insert_network('100.64.1.0/24', place("X\e[2J", "Evil\e]0;pwned\aLand\r\nNext\x{85}", "C\e[31mity"));
write_tree($city, "$dir/city.mmdb");

my $asn = tree('GeoLite2-ASN', { autonomous_system_organization => 'utf8_string', autonomous_system_number => 'uint32' });
$asn->insert_network('203.0.113.0/24', { autonomous_system_number => 64500, autonomous_system_organization => 'Example Org' });
$asn->insert_network('81.2.69.0/24', { autonomous_system_number => 64502, autonomous_system_organization => 'Example Org' });
$asn->insert_network('1.1.1.0/24', { autonomous_system_number => 64501, autonomous_system_organization => 'Lab Transit' });
write_tree($asn, "$dir/asn.mmdb");
