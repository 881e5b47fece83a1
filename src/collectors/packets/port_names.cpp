// Port service names: a fixed table of the ports people recognise at a glance.
#include "collectors/packets/port_names.hpp"

#include "collectors/packets/name_table.hpp"

namespace lumacord::collectors::packets {

namespace {

// Turns a port number into a short label through one constant table; the size 27 must follow the
// rows, since a larger one would leave zeroed entries for port 0 at the end.
constexpr std::array<NameEntry<std::uint16_t>, 27> services{{
    {20, "FTP-Data"},   {21, "FTP"},       {22, "SSH"},          {25, "SMTP"},        {53, "DNS"},
    {67, "DHCP-S"},     {68, "DHCP-C"},    {80, "HTTP"},         {110, "POP3"},       {123, "NTP"},
    {143, "IMAP"},      {443, "HTTPS"},    {465, "SMTPS"},       {587, "Submission"}, {993, "IMAPS"},
    {995, "POP3S"},     {1883, "MQTT"},    {1900, "SSDP"},       {3306, "MySQL"},     {3389, "RDP"},
    {5222, "XMPP"},     {5353, "mDNS"},    {5432, "PostgreSQL"}, {6379, "Redis"},     {8080, "HTTP-Alt"},
    {8443, "HTTPS-Alt"}, {27017, "MongoDB"},
}};

}  // namespace

// Port 443 gives "HTTPS", while 444 has no row and gives the dash, so callers get text to show for
// an unlisted port too.
std::string_view service_name(std::uint16_t port) noexcept { return find_name(services, port).value_or("—"); }

}  // namespace lumacord::collectors::packets
