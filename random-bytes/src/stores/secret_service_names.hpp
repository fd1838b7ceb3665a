#pragma once
// The Secret Service's names on the bus: where the service answers and the
// interfaces of its service, collection and item objects. Both the store client
// and the probe speak to the same service, so the names live here once.

namespace velmorin::secret_service {

inline constexpr const char* bus_name = "org.freedesktop.secrets";
inline constexpr const char* service_path = "/org/freedesktop/secrets";
inline constexpr const char* service_interface = "org.freedesktop.Secret.Service";
inline constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
inline constexpr const char* item_interface = "org.freedesktop.Secret.Item";

}  // namespace velmorin::secret_service
