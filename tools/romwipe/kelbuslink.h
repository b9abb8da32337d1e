// Romwipe's own hold on Kelbus, beside the import: the library loaded by its
// file name for the life of the program, and its Kelbus_CloseDevice looked
// up by name. A library without that name leaves the close entry empty.
#pragma once
#include "kelbus.h"
#include "win/base.h"

namespace romwipe {

using TCloseEntry = decltype(&::Kelbus_CloseDevice);

class TKelbusLink {
 public:
  explicit TKelbusLink(const char* fileName = "Kelbus.dll");
  ~TKelbusLink();
  TKelbusLink(const TKelbusLink&) = delete;
  TKelbusLink& operator=(const TKelbusLink&) = delete;

  // Null when the library or the name is missing.
  TCloseEntry CloseEntry() const { return close_; }

 private:
  HMODULE module_ = nullptr;
  TCloseEntry close_ = nullptr;
};

}  // namespace romwipe
