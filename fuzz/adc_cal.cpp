// Kelbus: the calibration table file of a bulk analog-input board, read into
// its tables. An input stands for a file of its own size, or, when it
// starts with "GROW" and three size bytes (low byte first), for the bytes
// after them followed by zeros up to that size: a small input still reaches
// the paths for one and for two whole tables.
#include <fcntl.h>
#include <unistd.h>

#include "kelbus/src/adc.h"
#include "support.h"

namespace {

constexpr size_t kTableBytes = 2 * 65536;

// The file's size and its first bytes, the rest being zeros.
struct Layout {
  size_t size;
  std::string_view head;
};

Layout LayoutOf(std::string_view input) {
  constexpr std::string_view kMagic = "GROW";
  if (input.size() < kMagic.size() + 3 || !input.starts_with(kMagic)) return {input.size(), input};
  size_t size = 0;
  for (size_t i = 3; i-- > 0;) size = size << 8 | static_cast<uint8_t>(input[kMagic.size() + i]);
  size %= 2 * kTableBytes + 3;
  const std::string_view head = input.substr(kMagic.size() + 3);
  return {size, head.substr(0, std::min(head.size(), size))};
}

// A file of zeros is a hole in memory: only the head is written.
void WriteFile(const std::string& path, const Layout& layout) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  kelfuzz::Require(fd >= 0 && ftruncate(fd, static_cast<off_t>(layout.size)) == 0 &&
                       pwrite(fd, layout.head.data(), layout.head.size(), 0) ==
                           static_cast<ssize_t>(layout.head.size()),
                   "the table file is written");
  close(fd);
}

uint8_t ByteAt(const Layout& layout, size_t at) {
  return at < layout.head.size() ? static_cast<uint8_t>(layout.head[at]) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelfuzz::TempFile table("table.cal");
  const Layout layout = LayoutOf(kelfuzz::Text(data, size));
  WriteFile(table.Path(), layout);
  // Kept from run to run, as the reader fills the tables in place.
  static std::vector<std::vector<uint16_t>> tables;
  const DWORD rc = kelbus::ReadTableFile(table.Path(), tables);
  kelfuzz::Require((rc == ERROR_SUCCESS) == (layout.size >= kTableBytes),
                   "a file loads when it holds a whole table");
  if (rc != ERROR_SUCCESS) return 0;
  kelfuzz::Require(tables.size() == (layout.size >= 2 * kTableBytes ? 2u : 1u),
                   "one table, or two when the file holds two");
  for (size_t t = 0; t < tables.size(); ++t) {
    kelfuzz::Require(tables[t].size() == 65536, "a table has 65,536 entries");
    for (size_t i : {size_t{0}, size_t{1}, size_t{7}, size_t{65535}}) {
      const size_t at = t * kTableBytes + 2 * i;
      const auto entry = static_cast<uint16_t>(ByteAt(layout, at) | ByteAt(layout, at + 1) << 8);
      kelfuzz::Require(tables[t][i] == entry, "entries are the file's little-endian words");
    }
  }
  return 0;
}
