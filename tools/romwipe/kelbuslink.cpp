/*
 * The constructor loads the library and the destructor frees it. The close entry is looked up only
 * when loading succeeded.
 */
#include "kelbuslink.h"

#include "win/module.h"

namespace romwipe {

TKelbusLink::TKelbusLink(const char* fileName) : module_(LoadLibraryA(fileName)) {
  if (module_ != nullptr)
    close_ = reinterpret_cast<TCloseEntry>(GetProcAddress(module_, "Kelbus_CloseDevice"));
}

TKelbusLink::~TKelbusLink() {
  if (module_ != nullptr) FreeLibrary(module_);
}

}  // namespace romwipe
