/*
 * Tests the card exports against a simulated port-I/O driver and registry: card listing,
 * numbering, open on first use, BAR and card-info queries, name lookup, waits and unload, plus the
 * Windows version check. Each test plugs cards through portio before Load, so the library sees
 * them when it starts, then calls the exports through k. It checks results and last errors, and
 * inspects what the driver received through Requests, RequestsOf and the port and watchdog state.
 * The last suite runs in a child process so that KELSIM is set before the simulated machine
 * starts.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "kelcommon/winkind.h"
#include "kelport_fixture.h"
#include "win/version.h"

namespace {

class Cards : public KelportTest {
 protected:
  // Card numbers follow plug order. The second card is the watchdog model, and the third has an ID
  // wider than 16 bits, which the 32-bit device ID field must carry whole.
  void PlugThree() {
    portio::AddCard(0x0E50, 0x300);
    portio::AddCard(0x22C0, 0x320, portio::Model::wdg);
    portio::AddCard(0x12345, 0x340);
    Load();
  }
  // The maker's key names the company, whose Cardlist maps hex device IDs to names. 0x22C0 has no
  // entry, so card 1 gets an empty name.
  const std::string kRegistry =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnlow]\n\"Company\"=\"Acme Labs\"\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme Labs\\Cardlist]\n"
      "\"0E50\"=\"PCI-DIO-24S\"\n\"12345\"=\"Z\xC3\xBCrich \\\"IDIO\\\"\"\n";
};

TEST_F(Cards, ListedInEnumerationOrderWithIdsAndBases) {
  PlugThree();
  ASSERT_EQ(k.GetNumCards(), 3);
  const uint32_t ids[] = {0x0E50, 0x22C0, 0x12345};
  const uint32_t bases[] = {0x300, 0x320, 0x340};
  for (int32_t card = 0; card < 3; ++card) {
    uint32_t id = 0, base = 0;
    EXPECT_EQ(k.QueryCardInfo(card, &id, &base, nullptr, nullptr), KELPORT_TRUE);
    EXPECT_EQ(id, ids[card]);
    EXPECT_EQ(base, bases[card]);
  }
}

TEST_F(Cards, NoCardsMeansEveryCardCallFailsWith87) {
  Load();
  EXPECT_EQ(k.GetNumCards(), 0);
  SetLastError(0);
  EXPECT_EQ(k.QueryCardInfo(0, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
}

// Card numbers -1 and 3 fall just outside the three plugged cards.
TEST_F(Cards, OutOfRangeCardNumbersFailWith87AndTheirOwnFailureValue) {
  PlugThree();
  uint32_t bar = 0;
  for (int32_t card : {-1, 3}) {
    SCOPED_TRACE(card);
    // The last error is cleared after each check, so every call must set 87 itself. Each export
    // keeps its own failure value: 0xAA55 for port calls, 4096 for WDGReadStatus, 0.0 for the
    // doubles.
    auto check = [](auto result, auto expected) {
      EXPECT_EQ(result, expected);
      EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
      SetLastError(0);
    };
    check(k.QueryCardInfo(card, nullptr, nullptr, nullptr, nullptr), 0u);
    check(k.QueryBARBase(card, 0, &bar), 0u);
    check(k.CloseCard(card), 0u);
    check(k.RelInPortB(card, 0), uint16_t{0xAA55});
    check(k.RelINSW(card, 0, 1, &bar), 0xAA55u);
    check(k.WaitForIRQ(card), 0u);
    check(k.COSWaitForIRQ(card, 0, nullptr), 0u);
    check(k.SetCOSScheme(card, 0), 0u);
    check(k.AbortRequest(card), 0u);
    check(k.ForgetIRP(card), 0u);
    check(k.PollForIRQ(card), 0u);
    check(k.WDGInit(card), 0u);
    check(k.WDGReadStatus(card), 4096u);
    check(k.WDGReadTemp(card), 0.0);
    check(k.WDGSetTimeout(card, 1000, 1.0), 0.0);
    check(k.WDGHandleIRQ(card, 0), 0u);
  }
  // Only the callback start succeeds: its thread finds the card bad and ends.
  EXPECT_EQ(k.VBStartIRQCallback(
                -1, [](uint32_t) KELPORT_STDCALL { ADD_FAILURE(); }, 0),
            KELPORT_TRUE);
}

// The first use opens the card and leaves ERROR_SUCCESS. Later uses find it open and leave 183.
// The write to offset 1 of the card at 0x300 lands on port 0x301.
TEST_F(Cards, OpenOnFirstUseLeaves183AfterwardsAndReopensAfterClose) {
  PlugThree();
  SetLastError(0);
  EXPECT_EQ(k.CloseCard(1), 1u) << "a card never opened closes fine";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(k.RelInPortB(0, 0), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS)) << "the first call opens";
  EXPECT_EQ(k.RelInPortB(0, 0), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(k.CloseCard(0), 1u);
  EXPECT_EQ(k.RelOutPortB(0, 1, 0x42), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS)) << "opened again after CloseCard";
  EXPECT_EQ(portio::Port(0x301), 0x42u);
}

// A failed open is not remembered. Clearing the simulated error lets the very next call open and
// read.
TEST_F(Cards, OpenFailureIsReportedAndRetriedOnTheNextCall) {
  portio::AddCard(0x0E50, 0x300);
  portio::SetOpenError(0, ERROR_ACCESS_DENIED);
  Load();
  EXPECT_EQ(k.RelInPortB(0, 0), 0xAA55);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_ACCESS_DENIED));
  portio::SetOpenError(0, 0);
  EXPECT_EQ(k.RelInPortB(0, 0), 0u);
}

// Card 99 with a null pointer fails with 12, not 87, so the pointer is checked first. BAR 6 lies
// outside 0-5 and is refused before any request. BAR 5 goes out as four little-endian bytes.
TEST_F(Cards, BarBaseChecksPointerThenBarBeforeOpening) {
  PlugThree();
  portio::SetBar(2, 5, 0xFEBF0000);
  EXPECT_EQ(k.QueryBARBase(99, 0, nullptr), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_ACCESS));
  uint32_t base = 0;
  EXPECT_EQ(k.QueryBARBase(0, 6, &base), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(portio::Requests().empty()) << "nothing sent for a bad BAR";
  EXPECT_EQ(k.QueryBARBase(2, 5, &base), KELPORT_TRUE);
  EXPECT_EQ(base, 0xFEBF0000u);
  auto sent = RequestsOf(IOCTL_PORTIO_BAR_BASE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].in, (std::vector<uint8_t>{5, 0, 0, 0}));
}

// Every pointer of the card queries goes through the caller-memory helper:
// a bad one fails the call with 998; what was written before it stays.
TEST_F(Cards, BadPointersFailTheQueriesWith998) {
  WriteRegistry(kRegistry);
  PlugThree();
  // Address 8 stands for memory the caller cannot give, so every write through it faults.
  auto* const wild = reinterpret_cast<uint8_t*>(uintptr_t{8});
  auto* const wild32 = reinterpret_cast<uint32_t*>(wild);
  auto* const wildSize = reinterpret_cast<int32_t*>(wild);
  uint32_t id = 0;
  int32_t size = 64;
  uint8_t name[64];
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"device ID", [&] { return k.QueryCardInfo(0, wild32, nullptr, nullptr, nullptr); }},
      {"base", [&] { return k.QueryCardInfo(0, &id, wild32, nullptr, nullptr); }},
      {"name size", [&] { return k.QueryCardInfo(0, nullptr, nullptr, wildSize, name); }},
      {"name", [&] { return k.QueryCardInfo(0, nullptr, nullptr, &size, wild); }},
      {"BAR base", [&] { return k.QueryBARBase(0, 0, wild32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(c.call(), 0u);
    EXPECT_THAT(GetLastError(), IsResult(ERROR_NOACCESS));
  }
  // Each case shares id and size, so these checks see what the faulting calls left behind.
  EXPECT_EQ(id, 0x0E50u) << "the device ID was written before the base faulted";
  EXPECT_EQ(size, 0) << "a failed name copy stores 0 as the size";
  // The request went to the driver before the result was written, so the fault comes after one BAR
  // request.
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_BAR_BASE).size(), 1u);
}

TEST_F(Cards, DriverFailureOfCardInfoIsReported) {
  PlugThree();
  portio::FailNext(0, IOCTL_PORTIO_CARD_INFO, ERROR_GEN_FAILURE);
  EXPECT_EQ(k.QueryCardInfo(0, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_GEN_FAILURE));
}

TEST_F(Cards, NamesComeFromTheCompanysCardList) {
  WriteRegistry(kRegistry);
  PlugThree();
  struct Case {
    int32_t card;
    std::string name;
  };
  // The size returned counts the terminating NUL: "PCI-DIO-24S" gives 12, the empty name 1. The
  // third name comes back byte for byte, quotes included.
  for (const Case& c : {Case{0, "PCI-DIO-24S"}, Case{1, ""}, Case{2, "Z\xC3\xBCrich \"IDIO\""}}) {
    char name[64];
    std::memset(name, 'x', sizeof name);
    int32_t size = sizeof name;
    EXPECT_EQ(k.QueryCardInfo(c.card, nullptr, nullptr, &size, reinterpret_cast<uint8_t*>(name)),
              KELPORT_TRUE);
    EXPECT_EQ(size, static_cast<int32_t>(c.name.size() + 1));
    EXPECT_EQ(std::string(name), c.name);
  }
}

TEST_F(Cards, WithoutTheCompanyValueTheNameIsEmpty) {
  PlugThree();
  // The registry is read at each query: without the maker's key, then with
  // the key but no company value.
  for (const char* registry : {"", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnlow]\n\"Other\"=\"x\"\n"}) {
    SCOPED_TRACE(registry);
    WriteRegistry(registry);
    int32_t size = 10;
    uint8_t name[10] = {0xEE};
    EXPECT_EQ(k.QueryCardInfo(0, nullptr, nullptr, &size, name), KELPORT_TRUE);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(name[0], 0);
  }
}

// A registry file that is a pipe, a device or a folder is an empty
// registry: the query neither waits on it nor reads from it.
TEST_F(Cards, ARegistryThatIsNoRegularFileGivesAnEmptyName) {
  PlugThree();
  const std::filesystem::path fifo = folder_ / "fifo.reg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A link to a device is refused as well as the device itself.
  std::filesystem::create_symlink("/dev/zero", folder_ / "zero.reg");
  for (const std::filesystem::path& registry : {fifo, folder_ / "zero.reg", folder_}) {
    SCOPED_TRACE(registry);
    setenv("KEL_REGISTRY", registry.c_str(), 1);
    int32_t size = 10;
    uint8_t name[10] = {0xEE};
    EXPECT_EQ(k.QueryCardInfo(0, nullptr, nullptr, &size, name), KELPORT_TRUE);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(name[0], 0);
  }
}

// A DWORD company value is not text.
TEST_F(Cards, ACompanyValueThatIsNotTextFailsAndStoresZero) {
  WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnlow]\n\"Company\"=dword:00000001\n");
  PlugThree();
  int32_t size = 10;
  uint8_t name[10];
  uint32_t id = 0;
  EXPECT_EQ(k.QueryCardInfo(0, &id, nullptr, &size, name), 0u);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(id, 0x0E50u) << "the device ID is still written";
}

// The name "PCI-DIO-24S" is 11 bytes.
TEST_F(Cards, NameCopyFollowsTheGivenSize) {
  WriteRegistry(kRegistry);
  PlugThree();
  struct Case {
    const char* what;
    bool withSize;
    int32_t size;
    bool withBuffer;
    uint32_t result;
    int32_t sizeOut;
    std::string copied;  // bytes written into the buffer
  };
  // A size of 0 or less only reports 12. Sizes 1 and 3 copy that many bytes, so 3 gives "PCI" with
  // no NUL. Sizes of 12 or more copy all 12. A size without a buffer fails and stores 0; a buffer
  // without a size is left untouched.
  const Case cases[] = {
      {"size query", true, 0, false, KELPORT_TRUE, 12, ""},
      {"negative size is a size query", true, -5, true, KELPORT_TRUE, 12, ""},
      {"one byte gets a NUL", true, 1, true, KELPORT_TRUE, 12, std::string(1, '\0')},
      {"three bytes get no NUL", true, 3, true, KELPORT_TRUE, 12, "PCI"},
      {"exact fit", true, 12, true, KELPORT_TRUE, 12, std::string("PCI-DIO-24S\0", 12)},
      {"larger copies length + 1", true, 40, true, KELPORT_TRUE, 12,
       std::string("PCI-DIO-24S\0", 12)},
      {"size without buffer fails", true, 1, false, 0, 0, ""},
      {"buffer without size gets nothing", false, 0, true, KELPORT_TRUE, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t size = c.size;
    EXPECT_EQ(k.QueryCardInfo(0, nullptr, nullptr, c.withSize ? &size : nullptr,
                              c.withBuffer ? buffer : nullptr),
              c.result);
    if (c.withSize) {
      EXPECT_EQ(size, c.sizeOut);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.copied.size()), c.copied);
    // Byte 0xEE right after the expected copy proves the export wrote no further than the size
    // allowed.
    EXPECT_EQ(buffer[c.copied.size()], 0xEE) << "nothing written past the copy";
  }
}

// The waiter blocks in the driver until CloseCard sends exactly one abort. It then returns 0, and
// no wait stays pending.
TEST_F(Cards, CloseCardAbortsAnOutstandingWaitFirst) {
  PlugThree();
  std::thread waiter([&] { EXPECT_EQ(k.WaitForIRQ(0), 0u); });
  ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
  EXPECT_EQ(k.CloseCard(0), 1u);
  waiter.join();
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_ABORT_WAIT).size(), 1u);
  EXPECT_EQ(portio::PendingWaits(0), 0);
}

TEST_F(Cards, UnloadEndsTheWaitsOfOpenCardsAndJoinsTheirThreads) {
  PlugThree();
  // The callback is a captureless lambda converted to a function pointer, so its counter must be
  // static rather than captured.
  static CallCounter counter;
  EXPECT_EQ(k.VBStartIRQCallback(
                2, [](uint32_t c) KELPORT_STDCALL { counter.Bump(c); }, 7),
            KELPORT_TRUE);
  ASSERT_TRUE(portio::WaitForPending(2, 1, kTimeoutMs));
  Unload();  // returns only once the callback thread has ended
  EXPECT_EQ(portio::PendingWaits(2), 0);
  // No interrupt was raised, so ending the wait must not call the callback.
  EXPECT_EQ(counter.calls, 0);
}

struct VersionCase {
  DWORD platform, major, minor;
  uint8_t kind;
  bool newer;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << "platform " << c.platform << " version " << c.major << "." << c.minor;
}

class WindowsKindTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(WindowsKindTest, ClassifiesThePlatformAndVersion) {
  const VersionCase& c = GetParam();
  // GetWindowsKind's setting of the flag only shows if each case starts from false. In the table,
  // only platform 2 with a version above 5.0 sets it.
  kelcommon::bNewerThanNT50 = false;  // as the library starts
  win::SetReportedVersion(c.major, c.minor, 0, c.platform);
  EXPECT_EQ(kelcommon::GetWindowsKind(), c.kind);
  EXPECT_EQ(kelcommon::bNewerThanNT50.load(), c.newer);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, WindowsKindTest,
    ::testing::Values(VersionCase{0, 3, 1, 1, false}, VersionCase{1, 4, 0, 1, false},
                      VersionCase{1, 4, 10, 2, false}, VersionCase{1, 4, 90, 2, false},
                      VersionCase{2, 4, 0, 3, false}, VersionCase{2, 5, 0, 4, false},
                      VersionCase{2, 5, 1, 4, true}, VersionCase{2, 10, 0, 4, true},
                      VersionCase{3, 10, 0, 0, false}));

}  // namespace

namespace {

// KELSIM is read once, when the simulated machine starts: the case runs in
// a process of its own, which sets KELSIM before anything starts the machine.
class CardsFromKelsim : public KelportTest {
 protected:
  // Empty so the fixture does not start the machine in the parent. The child calls Load and Unload
  // itself.
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(CardsFromKelsim, PluggedAheadOfTheTestsOwn) {
  // "threadsafe" re-runs the test binary for the child, so the child starts with no simulated
  // machine yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    // KELSIM's two cards take numbers 0 and 1 ahead of the card the test plugs, which becomes card
    // 2.
    setenv("KELSIM", "card id=0x0E50 base=0x300; card id=0x22C0 base=0x320 model=wdg", 1);
    portio::AddCard(0x1111, 0x400);
    Load();
    EXPECT_EQ(k.GetNumCards(), 3);
    uint32_t id = 0, base = 0;
    EXPECT_EQ(k.QueryCardInfo(1, &id, &base, nullptr, nullptr), KELPORT_TRUE);
    EXPECT_EQ(id, 0x22C0u);
    EXPECT_EQ(base, 0x320u);
    EXPECT_EQ(k.WDGInit(1), KELPORT_TRUE);
    EXPECT_EQ(k.WDGStart(1), KELPORT_TRUE);
    EXPECT_TRUE(portio::Watchdog(1).running) << "KELSIM's model=wdg is the watchdog card";
    EXPECT_EQ(k.QueryCardInfo(2, &id, nullptr, nullptr, nullptr), KELPORT_TRUE);
    EXPECT_EQ(id, 0x1111u);
    Unload();
    // Failures inside the child do not reach the parent, so they are turned into an exit code that
    // EXPECT_EXIT requires to be 0.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
