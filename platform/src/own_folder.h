// The folder this library was loaded from: where it looks for the libraries
// and driver modules it loads.
#pragma once
#include <filesystem>

namespace win {
std::filesystem::path OwnFolder();
}
