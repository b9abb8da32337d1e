// The exported C symbols of Kelbus, generated from exports.inc: each plain
// name calls its implementation in kelbus::api.
#include "api.h"
#include "kelbus.h"

#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
