/* Preprocessor view of an export list that yields the exported names only;
 * used to write the linker version script. See kelexport.h for the kinds. */
#define KEL_NAMES_ALL(n) n _##n VB##n
#define KEL_NAMES_PLAIN(n) n
#define KEL_NAMES_NO_VB(n) n _##n
#define KEL_NAMES_NO_UNDERSCORE(n) n VB##n
#define KEL_EXPORT(kind, ret, name, params, args) KEL_NAMES_##kind(name)
#define KEL_ALIAS(ret, name, target, params) name _##name VB##name
#define KEL_UNDERSCORE(ret, uname, target, params) uname
