// Library start as a program sees it: the probe program runs from a folder
// of its own holding copies of the libraries, so the test decides which
// WinUSB library (if any) the load-time binding finds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sim_fixture.h"
#include "win/handles.h"

namespace kelbus_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBoards = "usb pid=0x8040; usb pid=0x8045 transport=winusb";

class LoadedCopy : public ::testing::Test {
 protected:
  fs::path bin = fs::path(KELSIM_PROBE).parent_path();
  fs::path dir;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelbus-load-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::copy_file(bin / "kelsim_probe", dir / "kelsim_probe");
    // Every library the probe may need, but no WinUSB stand-in; a library's
    // links (libkelbus.so, libkelbus.so.1) stay links to its file.
    for (const fs::directory_entry& e : fs::directory_iterator(bin)) {
      const std::string name = e.path().filename().string();
      if (name.find(".so") != std::string::npos && !name.starts_with("libwinusb"))
        fs::copy(e.path(), dir / name, fs::copy_options::copy_symlinks);
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  void UseWinUSB(const char* file) { fs::copy_file(bin / file, dir / "libwinusb.so"); }

  // The probe's output; the probe must end normally.
  std::string Probe() {
    const std::string cmd =
        std::string("KELSIM='") + kBoards + "' '" + (dir / "kelsim_probe").string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
    return out;
  }
};

TEST_F(LoadedCopy, FindsBothTransportsWithWinUSB) {
  UseWinUSB("libwinusb.so");
  EXPECT_EQ(Probe(), "load: 0 0 2 2\nmask: 0x00000003\npids: 8040 8045\n");
}

TEST_F(LoadedCopy, WithoutWinUSBOnlyCyUSBBoardsAreFound) {
  EXPECT_EQ(Probe(), "load: 0 2 2 2\nmask: 0x00000001\npids: 8040\n");
}

TEST_F(LoadedCopy, WinUSBLackingAnEntryPointCountsAsAbsent) {
  UseWinUSB("libwinusb_partial.so");
  EXPECT_EQ(Probe(), "load: 0 2 2 2\nmask: 0x00000001\npids: 8040\n");
}

// Unloading releases only the records: the handles a second copy of the
// library opened stay open after it is gone, until the process ends.
TEST_F(LoadedCopy, UnloadLeavesTheDeviceHandlesOpen) {
  UseWinUSB("libwinusb.so");
  auto& bus = kelsim::Bus::Instance();
  bus.Plug(Board(0x8002));
  bus.Plug(Board(0x8003, kelsim::Transport::WinUsb));
  const std::string path = (dir / "libkelbus.so").string();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto getDevices = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "GetDevices"));
  auto getHandle = reinterpret_cast<uint32_t (*)(uint32_t, uintptr_t*)>(dlsym(lib, "GetDeviceHandle"));
  ASSERT_TRUE(getDevices && getHandle);
  EXPECT_EQ(getDevices(), 0b11u);
  uintptr_t cyusb = 0;
  ASSERT_EQ(getHandle(0, &cyusb), 0u);
  ASSERT_EQ(dlclose(lib), 0);
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the copy stayed loaded";

  uint32_t version = 0;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(reinterpret_cast<HANDLE>(cyusb), 0x220000, &version, 4, &version, 4,
                              &returned, nullptr));
  EXPECT_EQ(version, kelsim::CyUsb3Version);
  // The WinUSB board is still held exclusively: this process's own library
  // finds only the CyUSB board.
  EXPECT_EQ(GetDevices(), 0b1u);
}

}  // namespace
}  // namespace kelbus_test
