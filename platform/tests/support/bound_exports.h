// The entry points of one export list, as a library loaded by name offers
// them, each of the type the library's header declares (its calling
// convention included):
//   #define KEL_BOUND_LIST "exports.inc"
//   #include "bound_exports.h"   // struct BoundExports
// BindAll(bind) calls bind(entry, name) for each of them. Included once per
// file, after the library's header, in the namespace the struct belongs to.
struct BoundExports {
#define KEL_EXPORT(kind, ret, name, params, args) decltype(&::name) name = nullptr;
#define KEL_ALIAS(ret, name, target, params) decltype(&::name) name = nullptr;
#include KEL_BOUND_LIST
#undef KEL_EXPORT
#undef KEL_ALIAS

  template <class Bind>
  void BindAll(Bind&& bind) {
#define KEL_EXPORT(kind, ret, name, params, args) bind(name, #name);
#define KEL_ALIAS(ret, name, target, params) bind(name, #name);
#include KEL_BOUND_LIST
#undef KEL_EXPORT
#undef KEL_ALIAS
  }
};
