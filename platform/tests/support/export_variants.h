// The names one export list promises, checked against what the loaded
// library exports (see kelexport.h for the entry kinds):
//   #define KEL_VARIANTS_LIST "kelbus/src/exports.inc"
//   #include "export_variants.h"   // const ExportVariants kVariants[]
//   ExpectExportedAsListed(kVariants);            // names the process sees
//   ExpectExportedAsListed(kVariants, lookup);    // or lookup(name) finds
// Included once per test file, in the namespace the table belongs to.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#ifndef KEL_EXPORT_VARIANTS_TYPES
#define KEL_EXPORT_VARIANTS_TYPES
struct ExportVariants {
  const char* plain;      // the entry point's own name
  const char* target;     // the entry point it names (itself unless an alias)
  bool underscore;        // `_` + plain is the same entry point
  bool vb;                // `VB` + plain is a forwarder of its own
};

using SymbolLookup = std::function<void*(const std::string&)>;

inline void* ExportedSymbol(const std::string& name) {
  return dlsym(RTLD_DEFAULT, name.c_str());
}

inline void ExpectExportedAsListed(std::span<const ExportVariants> list,
                                   const SymbolLookup& lookup = ExportedSymbol) {
  for (const ExportVariants& e : list) {
    SCOPED_TRACE(e.plain);
    void* plain = lookup(e.plain);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain, lookup(e.target));
    void* underscore = lookup(std::string("_") + e.plain);
    if (e.underscore) {
      EXPECT_EQ(underscore, plain);
    } else {
      EXPECT_EQ(underscore, nullptr);
    }
    void* vb = lookup(std::string("VB") + e.plain);
    if (e.vb) {
      ASSERT_NE(vb, nullptr);
      EXPECT_NE(vb, plain);
    } else {
      EXPECT_EQ(vb, nullptr);
    }
  }
}
#endif  // KEL_EXPORT_VARIANTS_TYPES

#define KEL_VARIANTS_ALL(name) {#name, #name, true, true},
#define KEL_VARIANTS_PLAIN(name) {#name, #name, false, false},
#define KEL_VARIANTS_NO_VB(name) {#name, #name, true, false},
#define KEL_VARIANTS_NO_UNDERSCORE(name) {#name, #name, false, true},
#define KEL_VARIANTS_VB_ONLY(name)
#define KEL_EXPORT(kind, ret, name, params, args) KEL_VARIANTS_##kind(name)
#define KEL_ALIAS(ret, name, target, params) {#name, #target, true, true},
// A `_` name of its own: a second name of target, with no variants itself.
#define KEL_UNDERSCORE(ret, uname, target, params) {#uname, #target, false, false},
const ExportVariants kVariants[] = {
#include KEL_VARIANTS_LIST
};
#undef KEL_EXPORT
#undef KEL_ALIAS
#undef KEL_UNDERSCORE
#undef KEL_VARIANTS_ALL
#undef KEL_VARIANTS_PLAIN
#undef KEL_VARIANTS_NO_VB
#undef KEL_VARIANTS_NO_UNDERSCORE
#undef KEL_VARIANTS_VB_ONLY
