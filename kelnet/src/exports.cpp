// The exported C symbols of Kelnet, generated from exports.inc: each plain
// name calls its implementation in kelnet::api.
#include <cstdint>

#include "kelnet.h"

#define KEL_EXPORT_NS kelnet::api
#define KEL_DECLARE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
#undef KEL_DECLARE_EXPORTS

#define KEL_DEFINE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
