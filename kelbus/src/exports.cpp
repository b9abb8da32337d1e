// The exported C symbols of Kelbus, generated from exports.inc: each plain
// name calls its implementation in kelbus::api.
#include <cstdint>

#include "kelbus.h"

#define KEL_EXPORT_NS kelbus::api
#define KEL_DECLARE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
#undef KEL_DECLARE_EXPORTS

#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
