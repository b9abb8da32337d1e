// Windows error numbers in test failures, by name:
//   EXPECT_THAT(GetLastError(), IsResult(ERROR_TIMEOUT));
// fails with
//   Expected: is ERROR_TIMEOUT (1460)
//     Actual: 121 (of type unsigned int), which is ERROR_SEM_TIMEOUT (121)
#pragma once
#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "win/base.h"

// "ERROR_SEM_TIMEOUT (121)"; a number the platform's table lacks stands alone.
inline std::string DescribeResult(DWORD code) {
  const char* name = ErrorName(code);
  const std::string number = std::to_string(code);
  return name != nullptr ? std::string(name) + " (" + number + ")" : number;
}

class ResultMatcher {
 public:
  using is_gtest_matcher = void;
  explicit ResultMatcher(DWORD expected) : expected_(expected) {}

  bool MatchAndExplain(DWORD actual, std::ostream* os) const {
    if (os != nullptr) *os << "which is " << DescribeResult(actual);
    return actual == expected_;
  }
  void DescribeTo(std::ostream* os) const { *os << "is " << DescribeResult(expected_); }
  void DescribeNegationTo(std::ostream* os) const { *os << "is not " << DescribeResult(expected_); }

 private:
  DWORD expected_;
};

inline ResultMatcher IsResult(DWORD expected) { return ResultMatcher(expected); }
