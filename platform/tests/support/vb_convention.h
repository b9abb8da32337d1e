// 32-bit x86 only: the calling conventions of an export list's names, seen
// from outside (stack_call.h, vb_entries.h):
//   ExpectVBConvention(kEntries, lookup, "(uint32_t DeviceIndex", 40);
#pragma once
#if defined(__i386__)
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "stack_call.h"

using NameLookup = std::function<const void*(const std::string&)>;

// Calls each `VB` name of `entries`, its plain name and its `_` name with the
// same stack words: the `VB` name removes its own arguments and gives the
// plain name's result; the plain and `_` names leave them to the caller. The
// words are 0, but an entry whose parameters begin with `indexParam` gets
// `noSuchIndex` as its first word, so that the call ends in its index check
// (or finds nothing) and each name can be called as it stands.
inline void ExpectVBConvention(std::span<const VBEntry> entries, const NameLookup& lookup,
                               std::string_view indexParam = {}, uint32_t noSuchIndex = 0) {
  for (const VBEntry& e : entries) {
    SCOPED_TRACE(e.vb);
    StackWords words{};
    if (e.params.starts_with(indexParam)) words[0] = noSuchIndex;
    const void* vb = lookup(e.vb);
    ASSERT_NE(vb, nullptr);
    const StackCall viaVB = CallWithStackWords(vb, words, e.floatResult);
    EXPECT_EQ(viaVB.popped, e.bytes);
    if (e.plain == nullptr) continue;  // a `VB` name of its own
    const void* plain = lookup(e.plain);
    ASSERT_NE(plain, nullptr);
    const StackCall viaPlain = CallWithStackWords(plain, words, e.floatResult);
    EXPECT_EQ(viaPlain.popped, 0u);
    EXPECT_EQ(viaVB.result & e.resultMask, viaPlain.result & e.resultMask);
    if (e.underscore == nullptr) continue;
    const void* underscore = lookup(e.underscore);
    ASSERT_NE(underscore, nullptr);
    EXPECT_EQ(CallWithStackWords(underscore, words, e.floatResult).popped, 0u);
  }
}

#endif  // __i386__
