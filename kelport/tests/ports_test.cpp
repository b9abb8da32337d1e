/*
 * Checks how each port entry point becomes a request to the simulated driver, and how values and
 * errors come back, with one card at kBase. Absolute calls go to the core device, portio::kCore,
 * carrying the port as given. Relative calls go to the card's device carrying the offset, and the
 * simulator maps both into one port space. Every request starts with the eight bytes
 * PortRequestBytes builds, and a failure returns 0xAA55 with the driver's error as the last error.
 * PortsBadMemory maps pages with chosen protections to show that block reads check the caller's
 * buffer before anything is sent.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kelport_fixture.h"
#include "kelvbcall.h"

namespace {

// Card 0's relative offsets land at kBase plus the offset in the shared port space.
constexpr uint16_t kBase = 0x300;

class Ports : public KelportTest {
 protected:
  void SetUp() override {
    KelportTest::SetUp();
    portio::AddCard(0x0E50, kBase);
    Load();
  }
};

// PortRequest as the driver receives it.
std::vector<uint8_t> PortRequestBytes(uint16_t port, uint8_t width, uint32_t value) {
  // The port goes in bytes 0 and 1, low byte first, followed by the fixed byte 1, the width, and
  // the value low byte first. For example, port 0x200 with width 2 and value 0 gives 00 02 01 02
  // 00 00 00 00.
  return {static_cast<uint8_t>(port),
          static_cast<uint8_t>(port >> 8),
          1,
          width,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

TEST_F(Ports, WritesOfEveryWidthReachThePortSpace) {
  struct Case {
    const char* what;
    uint32_t result;
    int card;       // kCore for absolute
    uint16_t port;  // as sent
    uint16_t absolute;
    uint8_t width;
    uint32_t value;
  };
  // Each case makes its call while the array is built, in order, so the logged writes line up with
  // index i. Relative writes send the offset to card 0 and land at kBase plus that offset.
  const Case cases[] = {
      {"OutPortB", k.OutPortB(0x80, 0xA5), portio::kCore, 0x80, 0x80, 1, 0xA5},
      {"OutPort", k.OutPort(0x90, 0xBEEF), portio::kCore, 0x90, 0x90, 2, 0xBEEF},
      {"OutPortL", k.OutPortL(0xA0, 0xDEADBEEF), portio::kCore, 0xA0, 0xA0, 4, 0xDEADBEEF},
      {"OutPortDWord", k.OutPortDWord(0xB0, 0x01020304), portio::kCore, 0xB0, 0xB0, 4, 0x01020304},
      {"RelOutPortB", k.RelOutPortB(0, 1, 0x5A), 0, 1, kBase + 1, 1, 0x5A},
      {"RelOutPort", k.RelOutPort(0, 2, 0x1234), 0, 2, kBase + 2, 2, 0x1234},
      {"RelOutPortL", k.RelOutPortL(0, 4, 0xCAFEF00D), 0, 4, kBase + 4, 4, 0xCAFEF00D},
      {"RelOutPortDWord", k.RelOutPortDWord(0, 8, 0x11223344), 0, 8, kBase + 8, 4, 0x11223344},
  };
  auto sent = RequestsOf(IOCTL_PORTIO_PORT_WRITE);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(sent[i].card, c.card);
    EXPECT_EQ(sent[i].in, PortRequestBytes(c.port, c.width, c.value));
    EXPECT_EQ(portio::Port(c.absolute, c.width), c.value);
  }
}

// Values are seeded with SetPort and read back at each width. InPortDWord and RelInPortDWord read
// the same four bytes as the L forms.
TEST_F(Ports, ReadsOfEveryWidthReturnThePortValue) {
  portio::SetPort(0x80, 0xA5, 1);
  portio::SetPort(0x90, 0xBEEF, 2);
  portio::SetPort(0xA0, 0xDEADBEEF, 4);
  portio::SetPort(kBase + 0x10, 0x7E, 1);
  portio::SetPort(kBase + 0x12, 0x55AA, 2);
  portio::SetPort(kBase + 0x14, 0x89ABCDEF, 4);
  EXPECT_EQ(k.InPortB(0x80), 0xA5);
  EXPECT_EQ(k.InPort(0x90), 0xBEEF);
  EXPECT_EQ(k.InPortL(0xA0), 0xDEADBEEFu);
  EXPECT_EQ(k.InPortDWord(0xA0), 0xDEADBEEFu);
  EXPECT_EQ(k.RelInPortB(0, 0x10), 0x7E);
  EXPECT_EQ(k.RelInPort(0, 0x12), 0x55AA);
  EXPECT_EQ(k.RelInPortL(0, 0x14), 0x89ABCDEFu);
  EXPECT_EQ(k.RelInPortDWord(0, 0x14), 0x89ABCDEFu);
  auto sent = RequestsOf(IOCTL_PORTIO_PORT_READ);
  ASSERT_EQ(sent.size(), 8u);
  // Index 4 is RelInPortB(0, 0x10). Its request carries offset 0x10 rather than kBase + 0x10, and
  // it is sent to card 0.
  EXPECT_EQ(sent[4].in, PortRequestBytes(0x10, 1, 0)) << "a card gets the offset";
  EXPECT_EQ(sent[4].card, 0);
}

TEST_F(Ports, AbsoluteAndRelativeShareOnePortSpace) {
  // A write through the absolute port kBase + 6 reads back through offset 6 on card 0, and the
  // reverse holds for offset 7.
  EXPECT_EQ(k.OutPort(kBase + 6, 0x4321), 0u);
  EXPECT_EQ(k.RelInPort(0, 6), 0x4321);
  EXPECT_EQ(k.RelOutPortB(0, 7, 0x99), 0u);
  EXPECT_EQ(k.InPortB(kBase + 7), 0x99);
}

TEST_F(Ports, FailuresReturn0xAA55WithTheDriversReason) {
  // FailNext fails the next request of that code on that device. Byte reads, long writes, block
  // reads and long reads all return 0xAA55 and pass on the driver's reason.
  portio::FailNext(portio::kCore, IOCTL_PORTIO_PORT_READ, ERROR_GEN_FAILURE);
  EXPECT_EQ(k.InPortB(0x80), 0xAA55);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_GEN_FAILURE));
  portio::FailNext(0, IOCTL_PORTIO_PORT_WRITE, ERROR_NOT_READY);
  EXPECT_EQ(k.RelOutPortL(0, 0, 1), 0xAA55);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_NOT_READY));
  portio::FailNext(0, IOCTL_PORTIO_BLOCK_READ, ERROR_READ_FAULT);
  uint8_t data[4];
  EXPECT_EQ(k.RelINSB(0, 0, 4, data), 0xAA55u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_READ_FAULT));
  portio::FailNext(0, IOCTL_PORTIO_PORT_READ, ERROR_GEN_FAILURE);
  EXPECT_EQ(k.RelInPortL(0, 0), 0xAA55u);
}

TEST_F(Ports, SuccessLeavesTheLastErrorAlone) {
  k.RelInPortB(0, 0);
  SetLastError(1234);
  EXPECT_EQ(k.OutPortB(0x80, 1), 0u);
  EXPECT_THAT(GetLastError(), IsResult(1234));
  // The relative write is expected to leave ERROR_ALREADY_EXISTS rather than the 1234 set before,
  // so only the absolute write is shown to keep the caller's value.
  EXPECT_EQ(k.RelOutPortB(0, 0, 1), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_ALREADY_EXISTS));
}

TEST_F(Ports, BlockReadsFillTheCallersBuffer) {
  // Ten words ask the driver for 10 × 2 = 20 bytes, which arrive low byte first. Bytes 1 and 2
  // make 0x0201, and bytes 19 and 20 make 0x1413. words[10] keeps its 0xEE fill.
  portio::PushFifo(0x200, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  uint16_t words[11];
  std::memset(words, 0xEE, sizeof words);
  EXPECT_EQ(k.INSW(0x200, 10, words), 0u);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_BLOCK_READ).back().outSize, 20u);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_BLOCK_READ).back().in, PortRequestBytes(0x200, 2, 0));
  EXPECT_EQ(words[0], 0x0201);
  EXPECT_EQ(words[9], 0x1413);
  EXPECT_EQ(words[10], 0xEEEE) << "nothing past count x width";

  portio::SetPort(kBase + 2, 0x01020304, 4);
  uint32_t dwords[3] = {};
  EXPECT_EQ(k.RelINSL(0, 2, 3, dwords), 0u);
  EXPECT_EQ(dwords[2], 0x01020304u) << "without a FIFO the register repeats";
  uint8_t bytes[2] = {};
  portio::PushFifo(kBase + 1, {0xAB, 0xCD});
  EXPECT_EQ(k.RelINSB(0, 1, 2, bytes), 0u);
  EXPECT_EQ(bytes[1], 0xCD);
  // A count of 0 with a null buffer succeeds.
  EXPECT_EQ(k.INSB(0x200, 0, nullptr), 0u);
}

TEST_F(Ports, BlockReadsWithABadCountSendNothing) {
  uint32_t data[1];
  struct Case {
    const char* what;
    uint32_t result;
  };
  // Counts are refused when negative or when count × width reaches 2^31 bytes, for example
  // 0x20000000 × 4 = 0x80000000. Each case calls while the array is built, so the last error
  // checked afterwards comes from the last call. Nothing reaches the driver, so the four-byte
  // buffer is never written.
  const Case cases[] = {
      {"INSB negative", k.INSB(0x200, -1, data)},
      {"RelINSW negative", k.RelINSW(0, 0, -2, data)},
      {"INSL past 2 GiB", k.INSL(0x200, 0x20000000, data)},
      {"RelINSW past 2 GiB", k.RelINSW(0, 0, 0x40000000, data)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, 0xAA55u);
  }
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(RequestsOf(IOCTL_PORTIO_BLOCK_READ).empty());
}

// Caller memory a block read may not write: a writable page, a read-only
// one and a guard page that can be neither read nor written.
class PortsBadMemory : public Ports {
 protected:
  void SetUp() override {
    Ports::SetUp();
    page_ = sysconf(_SC_PAGESIZE);
    // Three pages are mapped. The first two are filled with 0xEE, the second is made read-only and
    // the third gets no access at all. The writable page ends exactly where readOnly_ begins.
    void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    writable_ = static_cast<uint8_t*>(p);
    std::memset(writable_, 0xEE, 2 * page_);
    readOnly_ = writable_ + page_;
    ASSERT_EQ(mprotect(readOnly_, page_, PROT_READ), 0);
    ASSERT_EQ(mprotect(readOnly_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    munmap(writable_, 3 * page_);
    Ports::TearDown();
  }
  long page_ = 0;
  uint8_t* writable_ = nullptr;
  uint8_t* readOnly_ = nullptr;
};

// The buffer is refused before the port is read: nothing reaches the driver
// and the card's FIFO keeps its data.
TEST_F(PortsBadMemory, BlockReadsIntoBadMemoryFailBeforeReading) {
  using Read = std::function<uint32_t(int32_t count, void* buffer)>;
  struct Call {
    const char* name;
    Read read;
    uint8_t width;
  };
  const Call calls[] = {
      {"INSB", [&](int32_t n, void* b) { return k.INSB(0x200, n, b); }, 1},
      {"INSW", [&](int32_t n, void* b) { return k.INSW(0x200, n, b); }, 2},
      {"INSL", [&](int32_t n, void* b) { return k.INSL(0x200, n, b); }, 4},
      {"RelINSB", [&](int32_t n, void* b) { return k.RelINSB(0, 0x10, n, b); }, 1},
      {"RelINSW", [&](int32_t n, void* b) { return k.RelINSW(0, 0x10, n, b); }, 2},
      {"RelINSL", [&](int32_t n, void* b) { return k.RelINSL(0, 0x10, n, b); }, 4},
  };
  struct Buffer {
    const char* what;
    void* at;
    DWORD lastError;
  };
  // A null buffer gives ERROR_INVALID_PARAMETER, and every other case gives ERROR_NOACCESS. For
  // the last case, four elements starting at readOnly_ - 1 cover one writable byte and then run
  // into the read-only page.
  const Buffer buffers[] = {
      {"null", nullptr, ERROR_INVALID_PARAMETER},
      {"wild", reinterpret_cast<void*>(uintptr_t{8}), ERROR_NOACCESS},
      {"guard page", readOnly_ + page_, ERROR_NOACCESS},
      {"read-only", readOnly_, ERROR_NOACCESS},
      {"running out of writable memory", readOnly_ - 1, ERROR_NOACCESS},
  };
  // Both FIFOs are loaded, so a read that reached the driver would consume bytes. The reads
  // afterwards still start at 1 and 5.
  portio::PushFifo(0x200, {1, 2, 3, 4});
  portio::PushFifo(kBase + 0x10, {5, 6, 7, 8});
  for (const Call& call : calls) {
    for (const Buffer& buffer : buffers) {
      SCOPED_TRACE(std::string(call.name) + " into " + buffer.what);
      SetLastError(0);
      EXPECT_EQ(call.read(4, buffer.at), 0xAA55u);
      EXPECT_THAT(GetLastError(), IsResult(buffer.lastError));
    }
  }
  EXPECT_TRUE(RequestsOf(IOCTL_PORTIO_BLOCK_READ).empty());
  EXPECT_EQ(writable_[page_ - 1], 0xEE) << "nothing written where the buffer was writable";
  uint8_t bytes[4] = {};
  ASSERT_EQ(k.INSB(0x200, 4, bytes), 0u);
  EXPECT_EQ(bytes[0], 1) << "the FIFO was never read";
  ASSERT_EQ(k.RelINSB(0, 0x10, 4, bytes), 0u);
  EXPECT_EQ(bytes[0], 5);
}

TEST_F(PortsBadMemory, ABufferThatFitsIsFilledUpToItsEnd) {
  portio::PushFifo(0x200, {1, 2, 3, 4});
  // Two words from readOnly_ - 4 end exactly at the read-only page, so the read is accepted. The
  // byte before the buffer keeps its 0xEE fill.
  EXPECT_EQ(k.INSW(0x200, 2, readOnly_ - 4), 0u);
  EXPECT_EQ(std::vector<uint8_t>(readOnly_ - 5, readOnly_),
            (std::vector<uint8_t>{0xEE, 1, 2, 3, 4}));
}

TEST_F(Ports, MultiByteWritesSendTheBytesLowFirst) {
  const uint8_t three[] = {0x10, 0x20, 0x30};
  EXPECT_EQ(k.QVR_RelOutPortMB(0, 5, 3, three), 0u);
  EXPECT_EQ(k.QVR_RelOutPortMB2(0, 5, 0x1234), 0u);
  EXPECT_EQ(k.QVR_RelOutPortMB3(0, 5, 0x00ABCDEF), 0u);
  EXPECT_EQ(k.QVR_RelOutPortMB4(0, 0x105, 0x44332211), 0u);
  EXPECT_EQ(k.QVR_RelOutPortMB(0, 5, 0, nullptr), 0u);
  // Each request carries the offset, the fixed byte 1, and the byte count in the width place,
  // followed by the bytes low first. 0x00ABCDEF sent as three bytes gives EF CD AB, and offset
  // 0x105 is sent as 05 01. A count of 0 sends only the header.
  const std::vector<std::vector<uint8_t>> expected = {
      {5, 0, 1, 3, 0x10, 0x20, 0x30},
      {5, 0, 1, 2, 0x34, 0x12},
      {5, 0, 1, 3, 0xEF, 0xCD, 0xAB},
      {5, 1, 1, 4, 0x11, 0x22, 0x33, 0x44},
      {5, 0, 1, 0},
  };
  auto sent = RequestsOf(IOCTL_PORTIO_MULTI_WRITE);
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].in, expected[i]) << i;
  // Every byte goes to the same port, so kBase + 0x105 keeps the last one written, 0x44.
  EXPECT_EQ(portio::Port(kBase + 0x105), 0x44u) << "each byte written to the one offset";
}

TEST_F(Ports, MultiByteWriteFromBadMemorySendsNothing) {
  // For a multi-byte write, a null source with a count of 3 gives ERROR_NOACCESS, where a block
  // read with a null buffer gives ERROR_INVALID_PARAMETER.
  EXPECT_EQ(k.QVR_RelOutPortMB(0, 5, 3, nullptr), 0xAA55);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(RequestsOf(IOCTL_PORTIO_MULTI_WRITE).empty());
}

TEST_F(Ports, WithoutTheCoreDeviceAbsoluteCallsFailWith6) {
  // The library is reloaded with the core device failing to open. Absolute calls then return
  // 0xAA55 with ERROR_INVALID_HANDLE rather than the open error, while the card's device still
  // answers.
  Unload();
  portio::SetOpenError(portio::kCore, ERROR_FILE_NOT_FOUND);
  Load();
  uint8_t data[1];
  EXPECT_EQ(k.InPortB(0x80), 0xAA55);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_EQ(k.OutPortL(0x80, 1), 0xAA55);
  EXPECT_EQ(k.INSB(0x80, 1, data), 0xAA55u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_EQ(k.RelInPortB(0, 0), 0u) << "the cards still work";
}

TEST_F(Ports, UnderscoreAndVBNamesReachTheSameEntry) {
  portio::SetPort(kBase + 3, 0x66);
  using VBReadB = uint16_t(KEL_VB_CALL*)(int32_t, uint16_t);
  using VBReadL = uint32_t(KEL_VB_CALL*)(uint16_t);
  using ReadL = uint32_t (*)(uint16_t);
  // The underscore name resolves to the same address as the bound RelInPortB. The VB names are
  // called through KEL_VB_CALL and return the same port values as the plain entries.
  EXPECT_EQ(Symbol("_RelInPortB"), reinterpret_cast<void*>(k.RelInPortB));
  EXPECT_EQ(reinterpret_cast<VBReadB>(Symbol("VBRelInPortB"))(0, 3), 0x66);
  portio::SetPort(0x40, 0x12345678, 4);
  EXPECT_EQ(reinterpret_cast<VBReadL>(Symbol("VBInPortDWord"))(0x40), 0x12345678u);
  EXPECT_EQ(reinterpret_cast<ReadL>(Symbol("_InPortDWord"))(0x40), 0x12345678u);
}

}  // namespace
