// The `VB` names of one export list as a table (see stack_call.h):
//   #define KEL_VB_LIST "exports.inc"
//   #include "vb_entries.h"   // const VBEntry kEntries[]
// Included once per test file, after stack_call.h, in the namespace the
// table belongs to.
#if defined(__i386__)

#define KEL_EXPORT(kind, ret, name, params, args) KEL_VB_ENTRY_##kind(ret, name, params)
#define KEL_ALIAS(ret, name, target, params) KEL_VB_ENTRY_ALIAS(ret, name, target, params)
#define KEL_UNDERSCORE(ret, uname, target, params)
const VBEntry kEntries[] = {
#include KEL_VB_LIST
};
#undef KEL_EXPORT
#undef KEL_ALIAS
#undef KEL_UNDERSCORE
#endif  // __i386__
