// The display name of a card, from the registry list the maker's installer
// writes (HKLM\Software\<company>\Cardlist, one text value per device ID).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kelport {
// The name as UTF-8; empty when a key or value is missing; nullopt (with
// the reason in the last error) when a value cannot be read as text.
std::optional<std::string> CardNameFromRegistry(uint32_t deviceId);
}  // namespace kelport
