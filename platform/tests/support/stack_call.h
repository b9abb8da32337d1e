// 32-bit x86 only: calling an exported function by address with chosen
// 32-bit stack words, to see its calling convention from outside.
//
//   StackCall c = CallWithStackWords(dlsym(RTLD_DEFAULT, "VBGetDevices"), {});
//   EXPECT_EQ(c.popped, 0u);
//
// vb_entries.h lists the `VB` names of an export list as VBEntry records.
#pragma once
#if defined(__i386__)
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

// What a call left: its integer result (EAX) and how many bytes of its
// arguments the function removed from the stack itself: 0 when the caller
// cleans, 4 per 32-bit argument slot when the callee does.
struct StackCall {
  uint32_t result;
  uint32_t popped;
};

inline constexpr size_t kStackWords = 10;
using StackWords = std::array<uint32_t, kStackWords>;

// Pushes the words (the first at the lowest address, where the first
// argument goes) on a 16-byte aligned stack and calls `fn`; words past the
// function's arguments are never read. The caller's stack pointer is taken
// back from ESI, which the callee preserves, whatever the callee removed.
#define KEL_STACK_CALL_ASM(after_call)                                      \
  "movl %%esp, %%esi\n\t"                                                   \
  "andl $-16, %%esp\n\t"                                                    \
  "subl $8, %%esp\n\t"                                                      \
  "pushl 36(%%ecx)\n\tpushl 32(%%ecx)\n\tpushl 28(%%ecx)\n\t"               \
  "pushl 24(%%ecx)\n\tpushl 20(%%ecx)\n\tpushl 16(%%ecx)\n\t"               \
  "pushl 12(%%ecx)\n\tpushl 8(%%ecx)\n\tpushl 4(%%ecx)\n\tpushl (%%ecx)\n\t" \
  "movl %%esp, %%edi\n\t"                                                   \
  "call *%%edx\n\t"                                                         \
  "movl %%esp, %%edx\n\t"                                                   \
  "subl %%edi, %%edx\n\t" after_call "movl %%esi, %%esp\n\t"

// `floatResult`: the function returns a double on the x87 stack, which is
// dropped (its result reads 0).
__attribute__((noinline)) inline StackCall CallWithStackWords(const void* fn,
                                                              const StackWords& words,
                                                              bool floatResult = false) {
  uint32_t result = 0;
  uintptr_t target = reinterpret_cast<uintptr_t>(fn);
  const uint32_t* base = words.data();
  if (floatResult) {
    __asm__ volatile(KEL_STACK_CALL_ASM("fstp %%st(0)\n\t")
                     : "=a"(result), "+d"(target), "+c"(base)
                     :
                     : "esi", "edi", "memory", "cc");
    result = 0;
  } else {
    __asm__ volatile(KEL_STACK_CALL_ASM("")
                     : "=a"(result), "+d"(target), "+c"(base)
                     :
                     : "esi", "edi", "memory", "cc");
  }
  return {result, static_cast<uint32_t>(target)};
}
#undef KEL_STACK_CALL_ASM

// The stack bytes of a function type's arguments: each takes whole 32-bit
// slots (a byte or a word one slot, a double or a 64-bit integer two).
template <class F>
struct ArgumentSlots;
template <class R, class... A>
struct ArgumentSlots<R(A...)> {
  static constexpr uint32_t bytes = (0u + ... + static_cast<uint32_t>((sizeof(A) + 3) / 4 * 4));
  static constexpr bool floatResult = std::is_floating_point_v<R>;
  // The bits of EAX a result of type R occupies.
  static constexpr uint32_t resultMask =
      sizeof(R) >= 4 ? 0xFFFFFFFFu : (1u << (8 * sizeof(R))) - 1;
};

// One `VB` name of an export list: the plain name it answers for (none for a
// VB_ONLY entry), its `_` name where the list gives one, the bytes of its
// arguments, whether it returns a double, the bits of its result, and its
// parameter list as written.
struct VBEntry {
  const char* plain;
  const char* underscore;
  const char* vb;
  uint32_t bytes;
  bool floatResult;
  uint32_t resultMask;
  std::string_view params;
};

// The records of the export list's kinds (kelexport.h), for vb_entries.h.
#define KEL_VB_ENTRY_OF(ret, plain, underscore, vb, params)                          \
  {plain,                                                                            \
   underscore,                                                                       \
   vb,                                                                               \
   ArgumentSlots<ret params>::bytes,                                                 \
   ArgumentSlots<ret params>::floatResult,                                           \
   ArgumentSlots<ret params>::resultMask,                                            \
   #params},
#define KEL_VB_ENTRY_ALL(ret, name, params) \
  KEL_VB_ENTRY_OF(ret, #name, "_" #name, "VB" #name, params)
#define KEL_VB_ENTRY_NO_UNDERSCORE(ret, name, params) \
  KEL_VB_ENTRY_OF(ret, #name, nullptr, "VB" #name, params)
#define KEL_VB_ENTRY_VB_ONLY(ret, name, params) KEL_VB_ENTRY_OF(ret, nullptr, nullptr, #name, params)
#define KEL_VB_ENTRY_PLAIN(ret, name, params)
#define KEL_VB_ENTRY_NO_VB(ret, name, params)
#define KEL_VB_ENTRY_ALIAS(ret, name, target, params) KEL_VB_ENTRY_ALL(ret, name, params)

#endif  // __i386__
