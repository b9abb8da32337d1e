/* The calling convention of the `VB` names: callee-cleans (stdcall) in a
 * 32-bit x86 build, where every argument takes a 32-bit stack slot of its
 * own (bytes and words arrive widened); x86-64 has one convention for all
 * names. A caller that binds a `VB` name by address declares its pointer
 * type with KEL_VB_CALL. */
#ifndef KELVBCALL_H
#define KELVBCALL_H

#if defined(__i386__)
#define KEL_VB_CALL __attribute__((stdcall))
#else
#define KEL_VB_CALL
#endif

#endif /* KELVBCALL_H */
