// The board models Trimset names in its window caption. These are stand-in
// names, kept here in one place.
#pragma once

namespace trimset {

inline constexpr const char* ModelNames = "KA-16/KA-64";

}  // namespace trimset
