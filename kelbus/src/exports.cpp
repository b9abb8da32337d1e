// The exported C symbols of Kelbus, generated from exports.inc: each plain
// name calls its implementation in kelbus::api.
#include "api.h"

#define KEL_EXPORT_NS kelbus::api
#define KEL_EXPORT_NOEXCEPT noexcept
#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
