// The entry points of one export list as SweepEntry records (see
// export_sweep.h):
//   #define KEL_SWEEP_LIST "kelbus/src/exports.inc"
//   #include "sweep_entries.h"   // const SweepEntry kSweepEntries[]
// Included once per test file, after export_sweep.h, in the namespace the
// table belongs to.
#define KEL_SWEEP_ENTRY(ret, name, params) \
  {#name, #params, &SweepCaller<ret params>::Types, &SweepCaller<ret params>::Call},
#if defined(__i386__)
// A name of its own with the forwarders' convention: its type would need the
// convention too, which no list has needed.
#define KEL_SWEEP_VB_ONLY(ret, name, params)
#else
#define KEL_SWEEP_VB_ONLY(ret, name, params) KEL_SWEEP_ENTRY(ret, name, params)
#endif
#define KEL_SWEEP_ALL(ret, name, params) KEL_SWEEP_ENTRY(ret, name, params)
#define KEL_SWEEP_PLAIN(ret, name, params) KEL_SWEEP_ENTRY(ret, name, params)
#define KEL_SWEEP_NO_VB(ret, name, params) KEL_SWEEP_ENTRY(ret, name, params)
#define KEL_SWEEP_NO_UNDERSCORE(ret, name, params) KEL_SWEEP_ENTRY(ret, name, params)
// Further names of an entry point are the same code: only its own name is
// called.
#define KEL_EXPORT(kind, ret, name, params, args) KEL_SWEEP_##kind(ret, name, params)
#define KEL_ALIAS(ret, name, target, params)
#define KEL_UNDERSCORE(ret, uname, target, params)
const SweepEntry kSweepEntries[] = {
#include KEL_SWEEP_LIST
};
#undef KEL_EXPORT
#undef KEL_ALIAS
#undef KEL_UNDERSCORE
#undef KEL_SWEEP_ENTRY
#undef KEL_SWEEP_VB_ONLY
#undef KEL_SWEEP_ALL
#undef KEL_SWEEP_PLAIN
#undef KEL_SWEEP_NO_VB
#undef KEL_SWEEP_NO_UNDERSCORE
