// The exported C symbols of Kelnet, generated from exports.inc: each plain
// name calls its implementation in kelnet::api.
#include "api.h"

#define KEL_EXPORT_NS kelnet::api
#define KEL_EXPORT_NOEXCEPT noexcept
#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
