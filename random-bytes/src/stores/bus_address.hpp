#pragma once
// A session bus address, read the way libdbus reads it, to decide which of
// its entries this client may open. An address is a list of entries
// separated by ';', each a transport, ':' and key=value pairs separated by
// ','; values escape every byte outside [-0-9A-Za-z_/.\*] as %XX. The
// client connects only to a local socket, where the kernel can say who
// listens: a unix: entry naming a path= or an abstract= socket (guid= may
// come with it). Every other transport is refused, tcp: and nonce-tcp:
// (any local user can listen on a port, and nobody can be asked who),
// autolaunch: and launchd: (which start or find a bus by their own rules),
// and so are unix: entries that describe where to listen (dir=, tmpdir=,
// runtime=) rather than where to connect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::secret_service::detail {

struct AddressEntry {
  std::string text;    // the entry as written: an address on its own
  bool local = false;  // a unix: path= or abstract= socket
};

// The entries in order; nullopt when the text is not an address libdbus
// would accept (an entry without a transport, a pair without '=', an empty
// key or value, a key given twice, a byte that should have been escaped, a
// bad escape), and for an empty text.
[[nodiscard]] std::optional<std::vector<AddressEntry>> parse_bus_address(std::string_view address);

}  // namespace velmorin::secret_service::detail
