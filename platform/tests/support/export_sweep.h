// Bad input for every function of an export list (see kelexport.h): each
// entry point becomes a SweepEntry that can be called with argument values
// chosen at run time, and SweepCases derives the bad values of each argument
// from its parameter's type and name, so an export added to the list is
// swept without a test naming it:
//   #include "export_sweep.h"
//   #define KEL_SWEEP_LIST "kelbus/src/exports.inc"
//   #include "sweep_entries.h"   // const SweepEntry kSweepEntries[]
//   SweepRunner sweep(kExceptions, lookup);   // the test's per-name rules
//   sweep.ExpectIndexCode(entry, 40, ERROR_INVALID_INDEX);
//   sweep.SweepArguments(entry, slot);
//
// Arguments (a parameter's type decides its kind, its name what it means):
//   DeviceIndex              left to the test (SweepArgs::Reset)
//   integers                 all ones, the top bit; a size (name with Size,
//                            Count, Points, Bytes or Len) also one past its
//                            buffer; signed: minimum, -1, maximum, but never
//                            a long time-out (name with Timeout)
//   doubles                  NaN, infinities, huge magnitudes
//   pointers                 null, an unmapped page, the last byte of their
//                            buffer; what they point at: a size pointee as an
//                            integer size, a double pointee as a double, a
//                            text with no end before unmapped memory, other
//                            data all 0xFF
//   callbacks                null (a callback is called, so nothing else is
//                            a caller's fault the library could catch)
// Every pointer argument has a buffer of its own, followed by a page that is
// not mapped, so a read or write past what the caller gave faults instead of
// landing in other memory.
#pragma once
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define KEL_SWEEP_SANITIZED 1
// The sanitizers' allocation hooks (their runtime has them; their headers
// in this compiler do not declare them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "win/base.h"

enum class ArgKind : uint8_t { Unsigned, Signed, Floating, Pointer, Callback };

struct ArgType {
  ArgKind kind = ArgKind::Unsigned;
  uint8_t bytes = 0;                  // of the value itself
  ArgKind pointee = ArgKind::Pointer;  // Pointer: Unsigned, Signed, Floating, or Pointer for bytes
  uint8_t pointeeBytes = 0;           // 0: untyped bytes
  bool text = false;                  // const char*: a NUL-terminated text the callee reads
};

// One argument as the test sets it; the entry's caller converts it to the
// parameter's type.
struct ArgValue {
  uint64_t bits = 0;  // integers; callbacks: 1 = a function that does nothing, 0 = null
  double real = 0;
  void* ptr = nullptr;
};

namespace export_sweep {

template <class T>
constexpr ArgKind ValueKind() {
  if constexpr (std::is_floating_point_v<T>) return ArgKind::Floating;
  if constexpr (std::is_signed_v<T>) return ArgKind::Signed;
  return ArgKind::Unsigned;
}

template <class A>
constexpr ArgType TypeOf() {
  if constexpr (std::is_pointer_v<A>) {
    using P = std::remove_cv_t<std::remove_pointer_t<A>>;
    if constexpr (std::is_function_v<P>) {
      return {.kind = ArgKind::Callback, .bytes = sizeof(A)};
    } else if constexpr (std::is_arithmetic_v<P> || std::is_enum_v<P>) {
      return {.kind = ArgKind::Pointer,
              .bytes = sizeof(A),
              .pointee = ValueKind<P>(),
              .pointeeBytes = sizeof(P),
              .text = std::is_same_v<A, const char*>};
    } else {
      return {.kind = ArgKind::Pointer, .bytes = sizeof(A)};
    }
  } else {
    return {.kind = ValueKind<A>(), .bytes = sizeof(A)};
  }
}

// A callback that does nothing, where the callback type allows one.
template <class F>
struct Noop;
template <class R, class... B>
struct Noop<R (*)(B...)> {
  static R Fn(B...) {
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

template <class A>
A Convert(const ArgValue& v) {
  if constexpr (std::is_pointer_v<A> && std::is_function_v<std::remove_pointer_t<A>>) {
    if constexpr (requires { A{&Noop<A>::Fn}; }) {
      if (v.bits != 0) return &Noop<A>::Fn;
    }
    return nullptr;
  } else if constexpr (std::is_pointer_v<A>) {
    return static_cast<A>(v.ptr);
  } else if constexpr (std::is_floating_point_v<A>) {
    return static_cast<A>(v.real);
  } else {
    return static_cast<A>(v.bits);
  }
}

}  // namespace export_sweep

template <class F>
struct SweepCaller;
template <class R, class... A>
struct SweepCaller<R(A...)> {
  static std::vector<ArgType> Types() { return {export_sweep::TypeOf<A>()...}; }
  // The result's bits (a double's as stored).
  static uint64_t Call(void* fn, std::span<const ArgValue> v) {
    auto f = reinterpret_cast<R (*)(A...)>(fn);
    return [&]<size_t... I>(std::index_sequence<I...>) -> uint64_t {
      if constexpr (std::is_void_v<R>) {
        f(export_sweep::Convert<A>(v[I])...);
        return 0;
      } else if constexpr (std::is_floating_point_v<R>) {
        const double d = f(export_sweep::Convert<A>(v[I])...);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
      } else {
        return static_cast<uint64_t>(f(export_sweep::Convert<A>(v[I])...));
      }
    }(std::index_sequence_for<A...>{});
  }
};

struct SweepEntry {
  const char* name;
  const char* params;  // "(uint32_t DeviceIndex, uint8_t* pData)"
  std::vector<ArgType> (*types)();
  uint64_t (*call)(void* fn, std::span<const ArgValue> args);
};

struct SweepParam {
  ArgType type;
  std::string name;
};

// The parameters of an entry: types from its signature, names from its list
// text. Empty when the two disagree in number (the list is malformed).
inline std::vector<SweepParam> SweepParams(const SweepEntry& e) {
  std::string_view p = e.params;
  p = p.substr(p.find('(') + 1);
  p = p.substr(0, p.rfind(')'));
  std::vector<std::string> names;
  while (!p.empty()) {
    const size_t comma = p.find(',');
    std::string_view decl = p.substr(0, comma);
    const size_t end = decl.find_last_not_of(" \t\n");
    if (end != std::string_view::npos) {
      decl = decl.substr(0, end + 1);
      const size_t start = decl.find_last_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
      names.emplace_back(decl.substr(start == std::string_view::npos ? 0 : start + 1));
    }
    p = comma == std::string_view::npos ? std::string_view{} : p.substr(comma + 1);
  }
  if (names.size() == 1 && names[0] == "void") names.clear();
  const std::vector<ArgType> types = e.types();
  std::vector<SweepParam> out;
  if (names.size() != types.size()) return out;
  for (size_t i = 0; i < types.size(); ++i) out.push_back({types[i], names[i]});
  return out;
}

inline bool IsDeviceIndex(const SweepParam& p) {
  return p.name == "DeviceIndex" && p.type.kind == ArgKind::Unsigned;
}

inline bool NameHas(std::string_view name, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (name.find(w) != std::string_view::npos) return true;
  return false;
}

// A count of bytes or items the callee may go by.
inline bool IsSizeName(std::string_view name) {
  return NameHas(name, {"Size", "Count", "Points", "Bytes", "Len"});
}

inline bool IsTimeoutName(std::string_view name) { return NameHas(name, {"Timeout"}); }

// The argument values of one call, and the memory behind its pointers.
class SweepArgs {
 public:
  static constexpr size_t kBufferBytes = 4096;
  static constexpr uint64_t kDefaultSize = 64;
  static constexpr double kDefaultReal = 1000.0;

  explicit SweepArgs(std::vector<SweepParam> params) : params_(std::move(params)) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = kBufferBytes + page_;
    map_bytes_ = params_.size() * span + page_;
    void* m = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<std::byte*>(m);
    if (base_ == nullptr) return;
    for (size_t i = 0; i < params_.size(); ++i) mprotect(base_ + i * span + kBufferBytes, page_, PROT_NONE);
    unmapped_ = base_ + params_.size() * span;
    mprotect(unmapped_, page_, PROT_NONE);
    values.resize(params_.size());
  }
  ~SweepArgs() {
    if (base_ != nullptr) munmap(base_, map_bytes_);
  }
  SweepArgs(const SweepArgs&) = delete;
  SweepArgs& operator=(const SweepArgs&) = delete;

  bool ok() const { return base_ != nullptr; }
  const std::vector<SweepParam>& params() const { return params_; }
  std::byte* Buffer(size_t i) const { return base_ + i * (kBufferBytes + page_); }
  void* Unmapped() const { return unmapped_; }

  // Every argument sound: the device index given, sizes kDefaultSize,
  // other integers 0, doubles kDefaultReal, every pointer at its zeroed
  // buffer (a text is empty) with a size or a double as its first element,
  // callbacks that do nothing.
  void Reset(uint64_t deviceIndex) {
    for (size_t i = 0; i < params_.size(); ++i) {
      const SweepParam& p = params_[i];
      ArgValue& v = values[i];
      v = {};
      switch (p.type.kind) {
        case ArgKind::Unsigned:
        case ArgKind::Signed:
          v.bits = IsDeviceIndex(p) ? deviceIndex : IsSizeName(p.name) ? kDefaultSize : 0;
          break;
        case ArgKind::Floating:
          v.real = kDefaultReal;
          break;
        case ArgKind::Callback:
          v.bits = 1;
          break;
        case ArgKind::Pointer:
          std::memset(Buffer(i), 0, kBufferBytes);
          v.ptr = Buffer(i);
          if (IsIntegerPointee(p.type) && IsSizeName(p.name)) SetPointee(i, kDefaultSize);
          if (p.type.pointee == ArgKind::Floating) SetPointeeReal(i, kDefaultReal);
          break;
      }
    }
  }

  void SetPointee(size_t i, uint64_t value) {
    std::memcpy(Buffer(i), &value, params_[i].type.pointeeBytes);  // little-endian
  }
  void SetPointeeReal(size_t i, double value) {
    if (params_[i].type.pointeeBytes == sizeof(float)) {
      const float f = static_cast<float>(value);
      std::memcpy(Buffer(i), &f, sizeof f);
    } else {
      std::memcpy(Buffer(i), &value, sizeof value);
    }
  }

  static bool IsIntegerPointee(const ArgType& t) {
    return t.pointeeBytes != 0 && (t.pointee == ArgKind::Unsigned || t.pointee == ArgKind::Signed);
  }

  std::vector<ArgValue> values;

 private:
  std::vector<SweepParam> params_;
  size_t page_ = 4096;
  size_t map_bytes_ = 0;
  std::byte* base_ = nullptr;
  std::byte* unmapped_ = nullptr;
};

// One bad argument: what it is, and how it changes sound arguments.
struct SweepCase {
  size_t param;
  std::string label;  // "pData: null"
  std::function<void(SweepArgs&)> apply;
};

inline std::vector<SweepCase> SweepCases(const std::vector<SweepParam>& params) {
  std::vector<SweepCase> out;
  for (size_t i = 0; i < params.size(); ++i) {
    const SweepParam& p = params[i];
    const ArgType t = p.type;
    auto add = [&](const std::string& what, std::function<void(SweepArgs&)> apply) {
      out.push_back({i, p.name + ": " + what, std::move(apply)});
    };
    auto integer = [&](const std::string& what, uint64_t bits) {
      add(what, [i, bits](SweepArgs& a) { a.values[i].bits = bits; });
    };
    auto pointee = [&](const std::string& what, uint64_t value) {
      add(what, [i, value](SweepArgs& a) { a.SetPointee(i, value); });
    };
    auto real = [&](const std::string& what, double value) {
      add(what, [i, value](SweepArgs& a) { a.values[i].real = value; });
    };
    auto pointeeReal = [&](const std::string& what, double value) {
      add(what, [i, value](SweepArgs& a) { a.SetPointeeReal(i, value); });
    };
    const uint64_t ones = t.bytes >= 8 ? ~0ull : (1ull << (8 * t.bytes)) - 1;
    const uint64_t top = 1ull << (8 * t.bytes - 1);
    const double inf = std::numeric_limits<double>::infinity();
    switch (t.kind) {
      case ArgKind::Unsigned:
        if (IsDeviceIndex(p)) break;
        integer("all ones", ones);
        if (t.bytes > 1) integer("top bit", top);
        if (IsSizeName(p.name)) integer("one past the buffer", SweepArgs::kBufferBytes + 1);
        break;
      case ArgKind::Signed:
        integer("minimum", top);
        integer("-1", ones);
        if (!IsTimeoutName(p.name)) integer("maximum", top - 1);
        break;
      case ArgKind::Floating:
        real("NaN", std::nan(""));
        real("+inf", inf);
        real("-inf", -inf);
        real("1e300", 1e300);
        real("-1e300", -1e300);
        break;
      case ArgKind::Callback:
        integer("null", 0);
        break;
      case ArgKind::Pointer: {
        add("null", [i](SweepArgs& a) { a.values[i].ptr = nullptr; });
        add("unmapped page", [i](SweepArgs& a) { a.values[i].ptr = a.Unmapped(); });
        add("last byte of the buffer", [i](SweepArgs& a) {
          std::byte* last = a.Buffer(i) + SweepArgs::kBufferBytes - 1;
          std::memcpy(last, a.Buffer(i), 1);
          a.values[i].ptr = last;
        });
        const uint64_t pones =
            t.pointeeBytes >= 8 ? ~0ull : (1ull << (8 * std::max<int>(t.pointeeBytes, 1))) - 1;
        if (t.text) {
          add("text without an end", [i](SweepArgs& a) {
            std::memset(a.Buffer(i), 'A', SweepArgs::kBufferBytes);
          });
        } else if (SweepArgs::IsIntegerPointee(t) && IsSizeName(p.name)) {
          pointee("*all ones", pones);
          if (t.pointeeBytes > 1) pointee("*top bit", 1ull << (8 * t.pointeeBytes - 1));
          pointee("*one past the buffer", SweepArgs::kBufferBytes + 1);
        } else if (t.pointee == ArgKind::Floating) {
          pointeeReal("*NaN", std::nan(""));
          pointeeReal("*+inf", inf);
          pointeeReal("*-inf", -inf);
          pointeeReal("*1e300", 1e300);
          pointeeReal("*-1e300", -1e300);
          pointeeReal("*0", 0.0);
        } else {
          add("all bytes 0xFF", [i](SweepArgs& a) {
            std::memset(a.Buffer(i), 0xFF, SweepArgs::kBufferBytes);
          });
        }
        break;
      }
    }
  }
  return out;
}

// Names the call in progress when it does not return: one that runs past the
// deadline ends the process (a hang cannot be stopped from outside), one
// that crashes is named by the sanitizer's report or the signal handler.
// Under a sanitizer it also finds the largest block allocated during a call,
// so a caller's size that becomes an allocation shows.
class SweepWatch {
 public:
  explicit SweepWatch(std::chrono::seconds deadline) : deadline_(deadline) {
    InstallCrashReport();
#if defined(KEL_SWEEP_SANITIZED)
    __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnFree);
#endif
    thread_ = std::thread([this] { Watch(); });
  }
  ~SweepWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SweepWatch(const SweepWatch&) = delete;
  SweepWatch& operator=(const SweepWatch&) = delete;

  template <class Call>
  uint64_t Run(const std::string& label, Call&& call) {
    {
      std::lock_guard lock(mutex_);
      std::snprintf(Label(), kLabelBytes, "%s", label.c_str());
      started_ = std::chrono::steady_clock::now();
      busy_ = true;
    }
    wake_.notify_all();
    Largest() = 0;
    Measuring() = true;
    const uint64_t r = call();
    Measuring() = false;
    std::lock_guard lock(mutex_);
    busy_ = false;
    return r;
  }

  static constexpr bool kMeasuresAllocations =
#if defined(KEL_SWEEP_SANITIZED)
      true;
#else
      false;
#endif
  // The largest block allocated by any thread during the last call.
  static size_t LargestAllocation() { return Largest(); }

 private:
  static constexpr size_t kLabelBytes = 512;
  static char* Label() {
    static char label[kLabelBytes];
    return label;
  }
  static std::atomic<size_t>& Largest() {
    static std::atomic<size_t> largest{0};
    return largest;
  }
  static std::atomic<bool>& Measuring() {
    static std::atomic<bool> measuring{false};
    return measuring;
  }
  static void OnAllocate(const volatile void*, size_t size) {
    if (!Measuring().load(std::memory_order_relaxed)) return;
    size_t seen = Largest().load(std::memory_order_relaxed);
    while (size > seen && !Largest().compare_exchange_weak(seen, size)) {
    }
  }
  static void OnFree(const volatile void*) {}

  static void Report() {
    const char* head = "\nexport sweep: crashed in ";
    (void)!write(2, head, std::strlen(head));
    (void)!write(2, Label(), strnlen(Label(), kLabelBytes));
    (void)!write(2, "\n", 1);
  }
  static void InstallCrashReport() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_set_death_callback(&Report);
#else
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      Report();
      signal(sig, SIG_DFL);
      raise(sig);
    };
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
#endif
  }
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!busy_) {
        wake_.wait(lock);
        continue;
      }
      const auto due = started_ + deadline_;
      if (wake_.wait_until(lock, due) == std::cv_status::timeout && busy_ &&
          std::chrono::steady_clock::now() >= started_ + deadline_) {
        std::fprintf(stderr, "export sweep: no return within %llds from %s\n",
                     static_cast<long long>(deadline_.count()), Label());
        std::abort();
      }
    }
  }

  std::chrono::seconds deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point started_{};
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};


// What an export is, where the general rules do not fit it. Each test keeps
// one small table of these, with the reason for each line.
enum SweepRule : uint8_t {
  kSweepValue = 1,           // returns a mask, a slot or a count, not a result code;
                             // the code, if any, is in the thread's last error
  kSweepAnswers50 = 2,       // placeholder: 50 whatever it is given
  kSweepBlocksOnABoard = 4,  // waits for the board with no time-out: never given one
  kSweepNoRecord = 8,        // an empty slot in range is not 2 for it
  kSweepSizedByCaller = 16,  // holds a buffer of the size it is given (a ring):
                             // its sizes are not given the huge values
};
struct SweepException {
  std::string_view name;
  uint8_t rules;
};

// Calls the entries of a list as the tests need: every call watched, its
// result checked against the rules, its allocations bounded.
class SweepRunner {
 public:
  // No call allocates a block this large: the buffers the sweep gives are
  // kBufferBytes, so a larger block comes from a size the caller does not
  // have.
  static constexpr size_t kMaxAllocation = 16u << 20;

  SweepRunner(std::span<const SweepException> exceptions,
              std::function<void*(const char*)> lookup)
      : exceptions_(exceptions), lookup_(std::move(lookup)) {}

  uint8_t RulesOf(std::string_view name) const {
    for (const SweepException& e : exceptions_)
      if (e.name == name) return e.rules;
    return 0;
  }
  void* EntryPoint(const SweepEntry& e) const { return lookup_(e.name); }

  static bool TakesDeviceIndex(const std::vector<SweepParam>& params) {
    return !params.empty() && IsDeviceIndex(params[0]);
  }

  uint32_t Call(const SweepEntry& e, SweepArgs& args, const std::string& label) {
    void* fn = EntryPoint(e);
    const auto rc = static_cast<uint32_t>(
        watch_.Run(std::string(e.name) + " " + label, [&] { return e.call(fn, args.values); }));
    EXPECT_LE(SweepWatch::LargestAllocation(), kMaxAllocation) << e.name << " " << label;
    return rc;
  }

  // 0 or a Windows error number the platform knows; 50 from a placeholder.
  void ExpectResultCode(const SweepEntry& e, uint32_t rc, const std::string& label) const {
    const uint8_t rules = RulesOf(e.name);
    if (rules & kSweepAnswers50) {
      EXPECT_EQ(rc, 50u) << e.name << " " << label;
    } else if (!(rules & kSweepValue)) {
      EXPECT_NE(ErrorName(rc), nullptr) << e.name << " " << label << " gave " << rc;
    }
  }

  // Sound arguments at `index`, then each argument bad in turn.
  void SweepArguments(const SweepEntry& e, uint32_t index) {
    const std::vector<SweepParam> params = SweepParams(e);
    SweepArgs args(params);
    ASSERT_TRUE(args.ok());
    args.Reset(index);
    ExpectResultCode(e, Call(e, args, "sound arguments"), "sound arguments");
    const bool sizedByCaller = (RulesOf(e.name) & kSweepSizedByCaller) != 0;
    for (const SweepCase& c : SweepCases(params)) {
      if (sizedByCaller && IsSizeName(params[c.param].name) && IsHugeValue(c.label)) continue;
      args.Reset(index);
      c.apply(args);
      ExpectResultCode(e, Call(e, args, c.label), c.label);
    }
  }

  // The rows that give an integer its largest values.
  static bool IsHugeValue(std::string_view label) {
    return label.ends_with(": all ones") || label.ends_with(": top bit");
  }

  // With sound arguments, the index's code; with a bad one, a result code
  // (some exports store or check an argument before the index, as their
  // callers expect).
  void ExpectIndexCode(const SweepEntry& e, uint32_t index, DWORD code) {
    const std::vector<SweepParam> params = SweepParams(e);
    if (!TakesDeviceIndex(params)) return;
    const uint8_t rules = RulesOf(e.name);
    if ((rules & kSweepNoRecord) && index < 32 && code == ERROR_FILE_NOT_FOUND) return;
    SweepArgs args(params);
    ASSERT_TRUE(args.ok());
    const std::string label = "DeviceIndex " + std::to_string(index);
    args.Reset(index);
    SetLastError(0);
    const uint32_t rc = Call(e, args, label);
    if (rules & kSweepAnswers50) {
      EXPECT_EQ(rc, 50u) << e.name << " " << label;
    } else if (rules & kSweepValue) {
      EXPECT_EQ(rc, 0xFFFFFFFFu) << e.name << " " << label;
      EXPECT_EQ(GetLastError(), code) << e.name << " " << label;
    } else {
      EXPECT_EQ(rc, code) << e.name << " " << label << ": " << (ErrorName(rc) ? ErrorName(rc) : "");
    }
    for (const SweepCase& c : SweepCases(params)) {
      args.Reset(index);
      c.apply(args);
      ExpectResultCode(e, Call(e, args, label + ", " + c.label), label + ", " + c.label);
    }
  }

  // The codes of an index with no board present.
  struct IndexCode {
    uint32_t index;
    DWORD code;
  };
  static constexpr IndexCode kIndicesWithNoBoard[] = {
      {0, ERROR_FILE_NOT_FOUND},         {31, ERROR_FILE_NOT_FOUND},
      {32, ERROR_INVALID_INDEX},         {40, ERROR_INVALID_INDEX},
      {0xFFFFFFFF, ERROR_INVALID_INDEX}, {0xFFFFFFFE, ERROR_FILE_NOT_FOUND},  // first
      {0xFFFFFFFD, ERROR_FILE_NOT_FOUND},                                     // only
  };

 private:
  std::span<const SweepException> exceptions_;
  std::function<void*(const char*)> lookup_;
  SweepWatch watch_{std::chrono::seconds(60)};  // generous: a busy machine is slow, a hang is forever
};
