#pragma once
// The finance programs' changes to the node's route files (bootstrap.dat,
// peers.dat, softpeers.dat): one node's entry written or replaced.

#include <string_view>

namespace vedevez {

class VedevezEngine;

// Writes the line of `node_id` at `endpoint` ("host:port", the host a
// numeric IPv4 or IPv6 address) into the route file `route_file`, dropping
// earlier lines of that node and blank lines, and journals "route.update".
// The file is replaced whole, so a reader sees the old or the new version.
// Throws std::runtime_error "invalid route source", "a valid 32-character
// node_id and ip:port are required", "invalid endpoint port", "invalid
// endpoint", "could not write route file" or "could not fully write route
// file" (the file unchanged in each case), or the journal's errors (the new
// file stays).
void update_route_file(VedevezEngine& engine, std::string_view route_file, std::string_view node_id,
                       std::string_view endpoint);

}  // namespace vedevez
