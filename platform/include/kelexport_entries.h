/* Preprocessor view of an export list for the build scripts
 * (cmake/ExportEntries.cmake): one record per entry, its fields separated by
 * KEL_SEP and the record ended by KEL_END. See kelexport.h for the kinds. */
#define KEL_EXPORT(kind, ret, name, params, args) \
  KEL_ENTRY kind KEL_SEP ret KEL_SEP name KEL_SEP params KEL_SEP args KEL_END
#define KEL_ALIAS(ret, name, target, params) \
  KEL_ENTRY ALIAS KEL_SEP ret KEL_SEP name KEL_SEP params KEL_SEP target KEL_END
#define KEL_UNDERSCORE(ret, uname, target, params) \
  KEL_ENTRY UNDERSCORE KEL_SEP ret KEL_SEP uname KEL_SEP params KEL_SEP target KEL_END
