// The C boundary kit every library's exports run in: the catch-alls, the
// prologue, caller memory, and error numbers by name.
#include "win/boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "result_code.h"

namespace {

TEST(ErrorNames, FailuresPrintTheNameAndTheNumber) {
  // IsResult describes the expected code by its name and its number.
  EXPECT_EQ(testing::DescribeMatcher<DWORD>(IsResult(ERROR_TIMEOUT)), "is ERROR_TIMEOUT (1460)");
  testing::StringMatchResultListener listener;
  EXPECT_FALSE(testing::ExplainMatchResult(IsResult(ERROR_TIMEOUT), 121u, &listener));
  // A mismatch is explained with the actual value's own name, here a different timeout code.
  EXPECT_EQ(listener.str(), "which is ERROR_SEM_TIMEOUT (121)");
  // The matcher compares numbers, so a named constant matches its plain value.
  EXPECT_THAT(ERROR_NOACCESS, IsResult(998));
  EXPECT_THAT(87u, testing::Not(IsResult(ERROR_NOACCESS)));
}

TEST(ErrorNames, NumbersOutsideTheTableStandAlone) {
  struct Case {
    DWORD code;
    const char* name;
    std::string described;
  };
  // ErrorName covers codes beyond the ERROR_ ones, such as WAIT_TIMEOUT and NERR_ codes. A number
  // missing from its table gets null and is described as a bare unsigned decimal, so 0xFFFFFFFF
  // prints as 4294967295.
  const Case cases[] = {
      {0, "ERROR_SUCCESS", "ERROR_SUCCESS (0)"},
      {258, "WAIT_TIMEOUT", "WAIT_TIMEOUT (258)"},
      {1349, "ERROR_INVALID_ACCESS_TO_LOCATION", "ERROR_INVALID_ACCESS_TO_LOCATION (1349)"},
      {2250, "NERR_NOT_CONNECTED", "NERR_NOT_CONNECTED (2250)"},
      {7, nullptr, "7"},
      {4096, nullptr, "4096"},
      {0xFFFFFFFF, nullptr, "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(ErrorName(c.code), nullptr);
    } else {
      EXPECT_STREQ(ErrorName(c.code), c.name);
    }
    EXPECT_EQ(DescribeResult(c.code), c.described);
  }
}

TEST(Guarded, EveryExceptionBecomesAResultCode) {
  struct Case {
    const char* what;
    std::function<DWORD()> body;
    DWORD result;
  };
  // Only a ResultError keeps its own code. Any other exception, from the library or not even
  // derived from std::exception, becomes ERROR_INTERNAL_ERROR.
  const Case cases[] = {
      {"returns", [] { return ERROR_BUSY; }, ERROR_BUSY},
      {"result error", []() -> DWORD { throw win::ResultError(ERROR_NOACCESS); }, ERROR_NOACCESS},
      {"library exception", []() -> DWORD { throw std::runtime_error("x"); }, ERROR_INTERNAL_ERROR},
      {"no memory", []() -> DWORD { throw std::bad_alloc(); }, ERROR_INTERNAL_ERROR},
      {"anything", []() -> DWORD { throw 5; }, ERROR_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(win::Guarded(c.body), IsResult(c.result));
  }
}

TEST(GuardedLastError, AFailureReturnsTheFailureValueWithItsCode) {
  SetLastError(ERROR_ALREADY_EXISTS);
  // On success the body's value is returned, and the earlier last error is left untouched.
  EXPECT_EQ(win::GuardedLastError(uint16_t{0xAA55}, [] { return uint16_t{7}; }), 7);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_ALREADY_EXISTS)) << "success leaves it alone";

  // On failure the failure value passed first is returned, and the thrown code becomes the last
  // error. Here 87 is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(win::GuardedLastError(0.0, []() -> double { throw win::ResultError(87); }), 0.0);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(win::GuardedLastError(0u, []() -> unsigned { throw std::bad_alloc(); }), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INTERNAL_ERROR));
}

// A target that records which steps of the prologue ran.
struct Steps {
  // The code the open step returns. Anything other than success stops the export there.
  DWORD openResult = 0;
  // The answer of the capability test.
  bool capable = true;
  // Log of the steps that ran, in order, with the target each one saw.
  std::string ran;

  DWORD Run() {
    return win::RunExport<int>(
        [&](int& target) {
          ran += "open ";
          // Open writes 42 into the target, so the later steps can check that they received the
          // same object.
          target = 42;
          return openResult;
        },
        [&](const int& target) {
          ran += "has(" + std::to_string(target) + ") ";
          return capable;
        },
        [&](int& target) -> DWORD {
          ran += "body(" + std::to_string(target) + ")";
          // A body given some other target throws, and the thrown error surfaces as
          // ERROR_INTERNAL_ERROR, not success.
          if (target != 42) throw std::logic_error("not the opened target");
          return ERROR_SUCCESS;
        });
  }
};

TEST(RunExport, OpensThenTestsTheCapabilityThenRunsTheBody) {
  Steps ok;
  EXPECT_THAT(ok.Run(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(ok.ran, "open has(42) body(42)");

  Steps badIndex;
  badIndex.openResult = ERROR_INVALID_INDEX;
  // A failing open returns its own code, and neither the capability test nor the body runs.
  EXPECT_THAT(badIndex.Run(), IsResult(ERROR_INVALID_INDEX));
  EXPECT_EQ(badIndex.ran, "open ");

  Steps lacking;
  lacking.capable = false;
  // A missing capability is reported as ERROR_INVALID_ACCESS_TO_LOCATION, and the body is skipped.
  EXPECT_THAT(lacking.Run(), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_EQ(lacking.ran, "open has(42) ");

  // An exception thrown in the open step is caught like one thrown in the body.
  const DWORD thrownInOpen = win::RunExport<int>(
      [](int&) -> DWORD { throw std::bad_alloc(); }, [](const int&) { return true; },
      [](int&) -> DWORD { return ERROR_SUCCESS; });
  EXPECT_THAT(thrownInOpen, IsResult(ERROR_INTERNAL_ERROR));
}

// A page the tests may make unreadable or read-only, followed by a guard
// page that can be neither read nor written (a page kept mapped, so nothing
// else can be mapped there meanwhile).
class CallerMemoryKit : public ::testing::Test {
 protected:
  // Maps two pages, turns the second into the guard page, and fills the first with 0x5A, so
  // untouched bytes can be told from written ones.
  void SetUp() override {
    page_ = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    std::memset(base_, 0x5A, page_);
  }
  void TearDown() override { munmap(base_, 2 * page_); }
  void Protect(int prot) { ASSERT_EQ(mprotect(base_, page_, prot), 0); }
  // The code a kit call threw, 0 when it did not throw.
  template <class Call>
  static DWORD Thrown(Call call) {
    try {
      call();
    } catch (const win::ResultError& e) {
      return e.code;
    }
    return ERROR_SUCCESS;
  }

  long page_ = 0;
  char* base_ = nullptr;
};

TEST_F(CallerMemoryKit, FaultsThrowTheCodeTheExportReports) {
  // A 4-byte access here covers 2 readable bytes and 2 bytes in the guard page.
  char* last = base_ + page_ - 2;  // the last 2 bytes before the guard page
  uint32_t v = 0x01020304;
  EXPECT_THAT(Thrown([&] { win::LoadFromCaller(reinterpret_cast<const uint32_t*>(last)); }),
              IsResult(ERROR_NOACCESS));
  EXPECT_THAT(Thrown([&] { win::StoreToCaller(reinterpret_cast<uint32_t*>(last), v); }),
              IsResult(ERROR_NOACCESS));
  EXPECT_THAT(Thrown([&] {
                // The second argument selects the code thrown on a fault, here for a null pointer.
                win::LoadFromCaller(static_cast<const uint32_t*>(nullptr), ERROR_INTERNAL_ERROR);
              }),
              IsResult(ERROR_INTERNAL_ERROR));
  // A zero-byte read from null touches nothing and does not throw.
  EXPECT_THAT(Thrown([&] { win::ReadFromCaller(&v, nullptr, 0); }), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(Thrown([&] { win::WriteToCaller(base_, &v, sizeof v); }), IsResult(ERROR_SUCCESS));
  // Reads back the value WriteToCaller just stored at the start of the page.
  EXPECT_EQ(win::LoadFromCaller(reinterpret_cast<const uint32_t*>(base_)), v);
}

TEST_F(CallerMemoryKit, AWritableProbeChangesNothing) {
  // Probing the whole writable page leaves its first and last bytes at 0x5A.
  EXPECT_THAT(Thrown([&] { win::ProbeCallerWritable(base_, page_); }), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(base_[0], 0x5A);
  EXPECT_EQ(base_[page_ - 1], 0x5A);
  EXPECT_THAT(Thrown([&] { win::ProbeCallerWritable(nullptr, 0); }), IsResult(ERROR_SUCCESS));

  struct Case {
    const char* what;
    int prot;
    size_t offset, size;
  };
  const Case cases[] = {
      {"read-only", PROT_READ, 0, 16},
      {"unreadable", PROT_NONE, 0, 16},
      {"running into the guard page", PROT_READ | PROT_WRITE, static_cast<size_t>(page_) - 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Protect(c.prot);
    EXPECT_THAT(Thrown([&] { win::ProbeCallerWritable(base_ + c.offset, c.size); }),
                IsResult(ERROR_NOACCESS));
    Protect(PROT_READ | PROT_WRITE);
    // Even after a failed probe, the bytes it reached keep their original value.
    EXPECT_EQ(base_[c.offset], 0x5A) << "the probe leaves the bytes it reached";
  }
  // Null with size 1 faults, while null with size 0 passed above.
  EXPECT_THAT(Thrown([&] { win::ProbeCallerWritable(nullptr, 1); }), IsResult(ERROR_NOACCESS));
}

// Whole pages of caller memory, at least `size` bytes, ending at a guard
// page that can be neither read nor written.
class PagesBeforeGuard {
 public:
  explicit PagesBeforeGuard(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. For example, 12289 bytes with 4096-byte pages become 16384.
    size_ = (size + page - 1) / page * page;
    void* p =
        mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
    mprotect(base_ + size_, page, PROT_NONE);
    std::memset(base_, 0x5A, size_);
  }
  ~PagesBeforeGuard() { munmap(base_, size_ + static_cast<size_t>(sysconf(_SC_PAGESIZE))); }
  PagesBeforeGuard(const PagesBeforeGuard&) = delete;
  PagesBeforeGuard& operator=(const PagesBeforeGuard&) = delete;
  char* begin() const { return base_; }
  char* end() const { return base_ + size_; }  // the guard page
  size_t size() const { return size_; }
  bool Protect(int prot) const { return mprotect(base_, size_, prot) == 0; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
};

// Works like the fixture's Thrown but is a free function, for tests outside the fixture.
DWORD ThrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const win::ResultError& e) {
    return e.code;
  }
  return ERROR_SUCCESS;
}

TEST(CallerText, ReadUpToItsEndEvenRightBeforeAGuardPage) {
  // Over several pages: a text read in one piece per page would cross into
  // pages it does not reach.
  PagesBeforeGuard mem(3 * 4096);
  struct Case {
    const char* what;
    size_t length;  // the text's characters; its NUL is the last byte before the guard
  };
  const Case cases[] = {
      {"empty", 0},
      {"short", 9},
      {"within the last page", 4000},
      {"across page boundaries", 2 * 4096 + 100},
      {"all but the first byte of the memory", 3 * 4096 - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is placed so that its NUL is the last byte before the guard page. A 9-character
    // text therefore starts 10 bytes before end().
    char* text = mem.end() - c.length - 1;
    for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    text[c.length] = '\0';
    std::string got;
    EXPECT_THAT(ThrownBy([&] { got = win::ReadTextFromCaller(text); }), IsResult(ERROR_SUCCESS));
    EXPECT_EQ(got, std::string(text, c.length));
  }
}

TEST(CallerText, FaultsThrowTheExportsCode) {
  PagesBeforeGuard mem(4096);
  std::memset(mem.begin(), 'x', mem.size());  // no NUL before the guard page
  // With no NUL before the guard page, the read runs into the guard page and faults.
  EXPECT_THAT(ThrownBy([&] { win::ReadTextFromCaller(mem.begin()); }), IsResult(ERROR_NOACCESS));
  // A single 'x' with the guard page right after it faults too, and the code passed as the second
  // argument is thrown.
  EXPECT_THAT(ThrownBy([&] { win::ReadTextFromCaller(mem.end() - 1, ERROR_ACCESS_DENIED); }),
              IsResult(ERROR_ACCESS_DENIED));
  EXPECT_THAT(ThrownBy([] { win::ReadTextFromCaller(nullptr); }), IsResult(ERROR_NOACCESS));
  // Address 16 lies in the unmapped lowest page.
  EXPECT_THAT(ThrownBy([] { win::ReadTextFromCaller(reinterpret_cast<const char*>(16)); }),
              IsResult(ERROR_NOACCESS));
}

TEST(CallerPieces, ZeroAndReadProbeCoverTheWholeRangePieceByPiece) {
  // More than two pieces, so the last piece is a partial one.
  const size_t size = 2 * win::kCallerPiece + 12345;
  PagesBeforeGuard mem(size);
  // The range ends exactly at the guard page, so any access past it faults.
  char* start = mem.end() - size;
  EXPECT_THAT(ThrownBy([&] { win::ZeroCaller(start, size); }), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(std::count(start, mem.end(), '\0'), static_cast<long>(size));
  // Zeroing must not begin before the start of the range.
  EXPECT_EQ(start[-1], 0x5A) << "nothing before the range";
  EXPECT_THAT(ThrownBy([&] { win::ZeroCaller(nullptr, 0); }), IsResult(ERROR_SUCCESS));

  ASSERT_TRUE(mem.Protect(PROT_READ));
  EXPECT_THAT(ThrownBy([&] { win::ProbeCallerReadable(start, size); }), IsResult(ERROR_SUCCESS));
  // On read-only memory the zeroing fails with the code given, not with ERROR_NOACCESS.
  EXPECT_THAT(ThrownBy([&] { win::ZeroCaller(start, size, ERROR_INTERNAL_ERROR); }),
              IsResult(ERROR_INTERNAL_ERROR));

  struct Case {
    const char* what;
    int prot;
    char* from;  // `size` bytes from here
  };
  const Case cases[] = {
      {"running into the guard page in the last piece", PROT_READ | PROT_WRITE, start + 1},
      {"unreadable", PROT_NONE, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(mem.Protect(c.prot));
    EXPECT_THAT(ThrownBy([&] { win::ProbeCallerReadable(c.from, size); }),
                IsResult(ERROR_NOACCESS));
    EXPECT_THAT(ThrownBy([&] { win::ZeroCaller(c.from, size); }), IsResult(ERROR_NOACCESS));
  }
  // Null with a non-zero size faults for the read probe too.
  EXPECT_THAT(ThrownBy([] { win::ProbeCallerReadable(nullptr, 1); }), IsResult(ERROR_NOACCESS));
}

}  // namespace
