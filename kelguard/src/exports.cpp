// The exported C symbols of Kelguard, generated from exports.inc: each plain
// name calls its implementation in kelguard::api.
#include "api.h"

#define KEL_EXPORT_NS kelguard::api
#define KEL_EXPORT_NOEXCEPT noexcept
#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
