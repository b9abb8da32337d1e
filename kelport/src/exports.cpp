// The exported C symbols of Kelport, generated from exports.inc: each plain
// name calls its implementation in kelport::api.
#include "api.h"

#define KEL_EXPORT_NS kelport::api
#define KEL_EXPORT_NOEXCEPT noexcept
#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
