// Declarations of the exports' implementations (kelbus::api::<name>), from
// the export list, so the families can call each other's exports as callers do.
#pragma once
#include <cstdint>

#define KEL_EXPORT_NS kelbus::api
#define KEL_DECLARE_EXPORTS
#include "kelexport.h"
#include "exports.inc"
#undef KEL_DECLARE_EXPORTS
