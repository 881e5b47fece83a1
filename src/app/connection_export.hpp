// The connection export of the `e` key: the collector's whole socket list as a JSON array and as
// CSV, two new files with one time stamp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/connections.hpp"
#include "result.hpp"

namespace lumacord {

using collectors::connections::Connection;

// One connection's JSON object: local_address, pid (null when unknown), process ("—" when
// unknown), protocol, remote_address, state, keys in byte order.
nlohmann::json connection_export_object(const Connection& connection);

// One CSV field: valid UTF-8 with every control character (CR and LF too) and invalid byte made
// U+FFFD, quoted with inner quotes doubled when it holds a comma or a double quote, so a process
// named "a,b" cannot shift the columns of its row.
std::string csv_field(std::string_view text);

// Writes the list to a new file at `path` as a JSON array indented by two, with no final newline;
// gives the number of connections. Errors: "Create error: {}", "JSON error: {}", "Write error: {}".
Result<std::size_t> export_connections_json(const std::string& path, const std::vector<Connection>& list);

// Writes the list to a new file at `path` as CSV: a header line, then one line per connection.
// Errors: "Create error: {}", "Write error: {}".
Result<void> export_connections_csv(const std::string& path, const std::vector<Connection>& list);

// Both exports into `directory` under lumacord_connections_{stamp}.json and .csv, the JSON first
// (a failed JSON export leaves the CSV unattempted); gives the status line's text.
std::string export_connections(const std::vector<Connection>& list, const std::string& directory,
                               const std::string& stamp);

}  // namespace lumacord
