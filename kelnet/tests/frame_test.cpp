// The frame helpers.
#include "fixture.h"
#include "frame.h"

using namespace kntest;

// EncodeFrame puts one length byte before the content and cuts content past 255 bytes so that the
// byte still matches: 300 bytes of content give 0xFF plus 255 bytes, 256 in all.
TEST(KelnetFrame, EncodeCutsPast255) {
  EXPECT_EQ(kelnet::EncodeFrame("AB"), Bytes({2, 'A', 'B'}));
  std::string f255 = kelnet::EncodeFrame(std::string(255, 'x'));
  std::string f300 = kelnet::EncodeFrame(std::string(300, 'x'));
  EXPECT_EQ(static_cast<uint8_t>(f255[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(f300[0]), 0xFF);
  EXPECT_EQ(f300.size(), 256u);
}

// TakeFrame returns a whole frame with its length byte and removes it from the buffer; {3, A, B}
// is one byte short, so it returns "" and leaves the buffer as it was.
TEST(KelnetFrame, TakeNeedsAWholeFrame) {
  std::string b = Bytes({3, 0x41, 0x42});
  EXPECT_EQ(kelnet::TakeFrame(b), "");
  EXPECT_EQ(b, Bytes({3, 0x41, 0x42}));
  b = Bytes({3, 0x41, 0x42, 0x43, 0x44});
  EXPECT_EQ(kelnet::TakeFrame(b), Bytes({3, 0x41, 0x42, 0x43}));
  EXPECT_EQ(b, Bytes({0x44}));
  std::string empty;
  EXPECT_EQ(kelnet::TakeFrame(empty), "");
}

// Only zero length bytes at the front go; the zeros after 2 belong to the frame.
TEST(KelnetFrame, EmptyFramesAtTheFrontAreDropped) {
  std::string b = Bytes({0, 0, 0, 2, 0x41, 0, 0});
  kelnet::DropEmptyFrames(b);
  EXPECT_EQ(b, Bytes({2, 0x41, 0, 0})) << "a zero inside a frame is its content";
  std::string zeros(5, '\0');
  kelnet::DropEmptyFrames(zeros);
  EXPECT_EQ(zeros, "");
}

// Bytes count low first, and at most four are used: the fifth byte is ignored.
TEST(KelnetFrame, ErrPayloadIsLittleEndian) {
  EXPECT_EQ(kelnet::ErrPayloadToInt(""), 0);
  EXPECT_EQ(kelnet::ErrPayloadToInt(Bytes({5})), 5);
  EXPECT_EQ(kelnet::ErrPayloadToInt(Bytes({5, 0})), 5);
  EXPECT_EQ(kelnet::ErrPayloadToInt(Bytes({1, 2, 3})), 0x030201);
  EXPECT_EQ(kelnet::ErrPayloadToInt(Bytes({1, 2, 3, 4, 5})), 0x04030201);
}

TEST(KelnetFrame, Int32ToBytesKeepsMemoryOrder) {
  EXPECT_EQ(kelnet::Int32ToBytes(0x0A00A8C0), Bytes({0xC0, 0xA8, 0x00, 0x0A}));
}
