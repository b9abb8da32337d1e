// The platform's registry file (KEL_REGISTRY): the key the text names first
// is opened, its values are listed, each listed name is read back, and the
// first is deleted, which rewrites the file.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support.h"
#include "win/registry.h"
#include "win/text.h"

namespace {

// A function-local static, so the folder and file are made on the first call; LLVMFuzzerInitialize
// makes that call, and every input then rewrites the same path.
const kelfuzz::TempFile& Registry() {
  static const kelfuzz::TempFile file("registry.reg");
  return file;
}

// The key of the text's first "[HKEY_LOCAL_MACHINE\...]" line, below the root.
std::u16string FirstSubKey(std::string_view text) {
  // The substring from just after this root up to the first ']' or line break, converted to
  // UTF-16; for "[HKEY_LOCAL_MACHINE\A\B]" it is u"A\\B". Without the root the result is empty,
  // and with no end mark the rest of the text is taken.
  constexpr std::string_view kRoot = "[HKEY_LOCAL_MACHINE\\";
  const size_t at = text.find(kRoot);
  if (at == std::string_view::npos) return {};
  const size_t start = at + kRoot.size();
  const size_t end = text.find_first_of("]\r\n", start);
  return win::Utf8ToUtf16(text.substr(start, end == std::string_view::npos ? end : end - start));
}

struct Value {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Asks for value after value by index from 0 until ERROR_NO_MORE_ITEMS; any other result ends the
// run, since both buffers are sized from the text's length.
std::vector<Value> ListValues(HKEY key, size_t room) {
  std::vector<Value> values;
  for (DWORD i = 0;; ++i) {
    Value v;
    std::u16string name(room, u'\0');
    DWORD nameSize = static_cast<DWORD>(name.size());
    std::vector<BYTE> data(2 * room + 8);
    DWORD dataSize = static_cast<DWORD>(data.size());
    const LONG rc = RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &v.type, data.data(),
                                  &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) return values;
    kelfuzz::Require(rc == ERROR_SUCCESS, "a listed value fits room for the whole text");
    // nameSize comes back as the characters of the name alone, so no terminator is kept.
    v.name.assign(name.data(), nameSize);
    // dataSize comes back as the bytes stored, so only those are kept.
    v.data.assign(data.begin(), data.begin() + dataSize);
    values.push_back(std::move(v));
  }
}

// What a read of the listed name gives must be what the listing gave.
void ReadsBack(HKEY key, const Value& v) {
  DWORD type = 0;
  // Eight bytes more than the listing gave, so a read returning more data shows up as a size
  // mismatch.
  std::vector<BYTE> data(v.data.size() + 8);
  DWORD dataSize = static_cast<DWORD>(data.size());
  const LONG rc = RegQueryValueExW(key, v.name.c_str(), nullptr, &type, data.data(), &dataSize);
  kelfuzz::Require(rc == ERROR_SUCCESS, "a listed name reads back");
  kelfuzz::Require(type == v.type && dataSize == v.data.size() &&
                       std::equal(v.data.begin(), v.data.end(), data.begin()),
                   "a listed value reads back as listed");
}

bool SameValue(const Value& a, const Value& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

}  // namespace

// Runs before any input, so every registry call of the process reads and rewrites the fuzzer's
// file; 1 replaces an existing value.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KEL_REGISTRY", Registry().Path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text = kelfuzz::Text(bytes, size);
  Registry().Write(text);
  HKEY key = nullptr;
  // An absent key ends the run here, with nothing to close.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, FirstSubKey(text).c_str(), 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS)
    return 0;
  // size + 2 characters: room for a name as long as the whole text, plus its terminator.
  const std::vector<Value> before = ListValues(key, size + 2);
  for (const Value& v : before) ReadsBack(key, v);
  if (!before.empty()) {
    kelfuzz::Require(RegDeleteValueW(key, before[0].name.c_str()) == ERROR_SUCCESS,
                     "a listed name can be deleted");
    // The relisting must hold the other values, in the same order and with the same name, type and
    // data.
    const std::vector<Value> after = ListValues(key, size + 2);
    kelfuzz::Require(after.size() + 1 == before.size() &&
                         std::equal(after.begin(), after.end(), before.begin() + 1, SameValue),
                     "a deletion removes that value and leaves the others as they were");
  }
  RegCloseKey(key);
  return 0;
}
