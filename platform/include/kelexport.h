// Export lists: one X-macro list per library names every exported function.
//
// Entry kinds:
//   KEL_EXPORT(kind, ret, name, (params), (args))
//     kind ALL            plain name, `_` name (same entry point), `VB` forwarder
//          PLAIN          plain name only
//          NO_VB          plain and `_` names
//          NO_UNDERSCORE  plain name and `VB` forwarder
//          VB_ONLY        the name alone, which begins with VB: an entry point
//                         of its own, with the forwarders' convention
//     The entry point calls KEL_EXPORT_NS::name, the library's implementation.
//   KEL_ALIAS(ret, name, target, (params))
//     `name` and `_name` are further names of target's entry point, `VBname`
//     a further name of `VBtarget`.
//   KEL_UNDERSCORE(ret, uname, target, (params))
//     `uname` is the `_` name of target (for an export whose `_` name is not
//     its own name with `_` in front).
//
// A library's exports.cpp includes its generated api.h (which declares the
// implementations, see cmake/KelExports.cmake), defines KEL_EXPORT_NS and
// KEL_DEFINE_EXPORTS, and includes this header and the list: that defines the
// exported C symbols.
//
// The entry points are noexcept, so an exception can never unwind into a
// caller: every implementation runs its body inside the boundary's catch-all
// (win/boundary.h). Their public header must declare them noexcept for C++
// as well; an exports.cpp states that by defining KEL_EXPORT_NOEXCEPT as
// noexcept (without it the entry points may throw, as far as C++ knows).
//
// The `VB` names are callee-cleans in a 32-bit build (kelvbcall.h).

#include "kelvbcall.h"

#define KEL_API __attribute__((visibility("default")))
#ifndef KEL_EXPORT_NOEXCEPT
#define KEL_EXPORT_NOEXCEPT
#endif

#if defined(KEL_DEFINE_EXPORTS)
#define KEL_DEFINE_PLAIN(ret, name, params, args) \
  extern "C" KEL_API ret name params KEL_EXPORT_NOEXCEPT { return KEL_EXPORT_NS::name args; }
#define KEL_DEFINE_UNDERSCORE(ret, name, params) \
  extern "C" KEL_API ret _##name params KEL_EXPORT_NOEXCEPT __attribute__((alias(#name)));
#define KEL_DEFINE_VB(ret, name, params, args) \
  extern "C" KEL_API ret KEL_VB_CALL VB##name params KEL_EXPORT_NOEXCEPT { return name args; }
#define KEL_DEFINE_VB_ONLY(ret, name, params, args)                          \
  extern "C" KEL_API ret KEL_VB_CALL name params KEL_EXPORT_NOEXCEPT {       \
    return KEL_EXPORT_NS::name args;                                         \
  }

#define KEL_DEFINE_ALL(ret, name, params, args) \
  KEL_DEFINE_PLAIN(ret, name, params, args)     \
  KEL_DEFINE_UNDERSCORE(ret, name, params)      \
  KEL_DEFINE_VB(ret, name, params, args)
#define KEL_DEFINE_NO_VB(ret, name, params, args) \
  KEL_DEFINE_PLAIN(ret, name, params, args)       \
  KEL_DEFINE_UNDERSCORE(ret, name, params)
#define KEL_DEFINE_NO_UNDERSCORE(ret, name, params, args) \
  KEL_DEFINE_PLAIN(ret, name, params, args)               \
  KEL_DEFINE_VB(ret, name, params, args)

#define KEL_EXPORT(kind, ret, name, params, args) KEL_DEFINE_##kind(ret, name, params, args)
#define KEL_ALIAS(ret, name, target, params)                                                 \
  extern "C" KEL_API ret name params KEL_EXPORT_NOEXCEPT __attribute__((alias(#target)));    \
  extern "C" KEL_API ret _##name params KEL_EXPORT_NOEXCEPT __attribute__((alias(#target))); \
  extern "C" KEL_API ret KEL_VB_CALL VB##name params KEL_EXPORT_NOEXCEPT                     \
      __attribute__((alias("VB" #target)));
#define KEL_UNDERSCORE(ret, uname, target, params) \
  extern "C" KEL_API ret uname params KEL_EXPORT_NOEXCEPT __attribute__((alias(#target)));

#else
#error "define KEL_DEFINE_EXPORTS before including kelexport.h"
#endif
