// Export lists: one X-macro list per library names every exported function.
//
// Entry kinds:
//   KEL_EXPORT(kind, ret, name, (params), (args))
//     kind ALL            plain name, `_` name (same entry point), `VB` forwarder
//          PLAIN          plain name only
//          NO_VB          plain and `_` names
//          NO_UNDERSCORE  plain name and `VB` forwarder
//     The entry point calls KEL_EXPORT_NS::name, the library's implementation.
//   KEL_ALIAS(ret, name, target, (params))
//     `name` and `_name` are further names of target's entry point, `VBname`
//     a further name of `VBtarget`.
//   KEL_UNDERSCORE(ret, uname, target, (params))
//     `uname` is the `_` name of target (for an export whose `_` name is not
//     its own name with `_` in front).
//
// A library's exports.cpp defines KEL_EXPORT_NS, includes this header and its
// public header, then includes the list twice: once under
// KEL_DECLARE_EXPORTS (declares the implementations), once under
// KEL_DEFINE_EXPORTS (defines the exported C symbols).

#define KEL_API __attribute__((visibility("default")))

#undef KEL_EXPORT
#undef KEL_ALIAS
#undef KEL_UNDERSCORE

#if defined(KEL_DECLARE_EXPORTS)
#define KEL_EXPORT(kind, ret, name, params, args) \
  namespace KEL_EXPORT_NS {                       \
  ret name params;                                \
  }
#define KEL_ALIAS(ret, name, target, params)
#define KEL_UNDERSCORE(ret, uname, target, params)

#elif defined(KEL_DEFINE_EXPORTS)
#define KEL_DEFINE_PLAIN(ret, name, params, args) \
  extern "C" KEL_API ret name params { return KEL_EXPORT_NS::name args; }
#define KEL_DEFINE_UNDERSCORE(ret, name, params) \
  extern "C" KEL_API ret _##name params __attribute__((alias(#name)));
#define KEL_DEFINE_VB(ret, name, params, args) \
  extern "C" KEL_API ret VB##name params { return name args; }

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
#define KEL_ALIAS(ret, name, target, params)                               \
  extern "C" KEL_API ret name params __attribute__((alias(#target)));     \
  extern "C" KEL_API ret _##name params __attribute__((alias(#target)));  \
  extern "C" KEL_API ret VB##name params __attribute__((alias("VB" #target)));
#define KEL_UNDERSCORE(ret, uname, target, params) \
  extern "C" KEL_API ret uname params __attribute__((alias(#target)));

#else
#error "define KEL_DECLARE_EXPORTS or KEL_DEFINE_EXPORTS before including kelexport.h"
#endif
