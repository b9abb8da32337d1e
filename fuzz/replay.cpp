// The harnesses' main where libFuzzer is not linked: each argument is a file
// or a folder of files, and every file is given to the harness once, in
// name order, as libFuzzer would give it. A broken promise or a sanitizer
// report ends the run as it would end a fuzzing run; a run that found no
// file fails, so a misspelt corpus passes nothing unseen.
//
//   fuzz_<name> <file or folder>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the harnesses that set up their process first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesOf(const fs::path& arg) {
  if (!fs::is_directory(arg)) return {arg};
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(arg))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The file's bytes in an allocation of their own size, so a read past their
// end is seen by AddressSanitizer.
std::optional<std::vector<uint8_t>> ReadFile(const fs::path& file) {
  std::error_code error;
  const uintmax_t size = fs::file_size(file, error);
  if (error) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return std::nullopt;
  return bytes;
}

bool Run(const fs::path& file) {
  const std::optional<std::vector<uint8_t>> input = ReadFile(file);
  if (!input) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), input->size());
  LLVMFuzzerTestOneInput(input->data(), input->size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  for (int i = 1; i < argc; ++i)
    for (const fs::path& file : FilesOf(argv[i])) {
      if (!Run(file)) return 1;
      ++runs;
    }
  std::fprintf(stderr, "%zu inputs run\n", runs);
  return runs == 0 ? 1 : 0;
}
