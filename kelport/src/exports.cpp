// The exported C symbols of Kelport, generated from exports.inc: each plain
// name calls its implementation in kelport::api.
#include <cstdint>

#include "kelport.h"

#define KEL_EXPORT_NS kelport::api
#define KEL_DECLARE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
#undef KEL_DECLARE_EXPORTS

#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
