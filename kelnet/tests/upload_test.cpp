// The firmware upload: frames, record filter and check word.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "fixture.h"

using namespace kntest;

namespace {

class KelnetUpload : public KelnetDevice {
 protected:
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
    KelnetDevice::TearDown();
  }
  const char* File(const std::string& text) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = ::testing::TempDir() + "kelnet_" + info->name() + "_" + std::to_string(getpid()) + ".hex";
    std::ofstream(path_, std::ios::binary) << text;
    return path_.c_str();
  }
  // The whole upload message as the device received it.
  std::string Received(size_t frames) {
    std::string all;
    for (const std::string& f : Frames(frames)) all += f;
    return all;
  }
  std::string path_;
};

const std::string kLine = ":0100000041BE";

std::string Six(int b0) { return Bytes({b0, 0, 0, 0, 0, 0}); }

}  // namespace

TEST_F(KelnetUpload, WorkedExampleOneRecordAndEndOfFile) {
  ASSERT_THAT(KNT_UploadFirmwareFile(h, File(kLine + "\r\n:00000001FF\r\n")),
              IsResult(ERROR_SUCCESS));
  const std::string expect = Bytes({0x0A}) + "Upld" + Bytes({1, 0, 0, 0, 0x59, 0xFD}) +
                             Bytes({0x11}) + "UDat" + kLine + Bytes({0x06}) + "UFin" +
                             Bytes({0, 0});
  EXPECT_EQ(expect.size(), 36u);
  EXPECT_EQ(Received(3), expect);
  EXPECT_EQ(device->UploadedRecords(), std::vector<std::string>{kLine});
}

TEST_F(KelnetUpload, LineEndsDoNotMatterAndBlankLinesAreDropped) {
  const std::string two = ":0100000041BE", other = ":02001000AABB89";
  std::string first;
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(eol);
    size_t before = device->Log().size();
    ASSERT_THAT(KNT_UploadFirmwareFile(h, File(two + eol + eol + other + eol + ":00000001FF")),
                IsResult(ERROR_SUCCESS));
    auto log = Frames(before + 4);
    std::string all;
    for (size_t i = before; i < log.size(); ++i) all += log[i];
    if (first.empty()) first = all;
    EXPECT_EQ(all, first);
  }
  EXPECT_EQ(device->UploadedRecords().size(), 2u);
}

TEST_F(KelnetUpload, MalformedRecordsGive13AndSendNothing) {
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(":0100000041be\n")),
              IsResult(ERROR_INVALID_DATA));  // lower case
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(kLine + " \n")),
              IsResult(ERROR_INVALID_DATA));  // trailing blank
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(":0000000\n")),
              IsResult(ERROR_INVALID_DATA));  // 8 characters
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File("x0100000041BE\n")),
              IsResult(ERROR_INVALID_DATA));  // no colon
  EXPECT_TRUE(device->Log().empty());
}

TEST_F(KelnetUpload, NothingAfterTheEndOfFileRecordIsRead) {
  // What follows the end record, be it records or anything else, is not
  // part of the image: neither sent nor judged.
  const std::string end = ":00000001FF\n";
  for (const std::string after : {":02001000AABB89\n", "leftover\n", ":0100000041be\n"}) {
    SCOPED_TRACE(after);
    const size_t before = device->Log().size();
    ASSERT_THAT(KNT_UploadFirmwareFile(h, File(kLine + "\n" + end + after)),
                IsResult(ERROR_SUCCESS));
    const auto log = Frames(before + 3);
    EXPECT_EQ(log.size(), before + 3);
    EXPECT_EQ(device->UploadedRecords(), std::vector<std::string>{kLine});
  }
}

TEST_F(KelnetUpload, OnlyAnExtendedAddressOfZeroIsTaken) {
  // The extended-address records (02 segment, 04 upper 16 bits) are not
  // sent, so the data records after them would land at their 16-bit
  // addresses, wrapped onto low memory: an image whose extended address is
  // not 0 is refused with 13 and nothing of it is sent.
  struct Case {
    const char* line;
    uint32_t rc;
  };
  const Case cases[] = {
      {":020000040001F9", ERROR_INVALID_DATA},    // linear 0x0001: 64 KB up
      {":0200000480007A", ERROR_INVALID_DATA},    // linear 0x8000
      {":020000021000EC", ERROR_INVALID_DATA},    // segment 0x1000: 64 KB up
      {":020000020001FB", ERROR_INVALID_DATA},    // segment 0x0001: 16 bytes up
      {":00000004FC", ERROR_INVALID_DATA},        // no address bytes
      {":03000004000000F9", ERROR_INVALID_DATA},  // three of them
      // Last, so that whatever a refused one sent would be in the log.
      {":020000040000FA", ERROR_SUCCESS},
      {":020000020000FC", ERROR_SUCCESS},
  };
  const std::string other = ":02001000AABB89";
  size_t taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(
        KNT_UploadFirmwareFile(h, File(kLine + "\n" + c.line + "\n" + other + "\n:00000001FF\n")),
        IsResult(c.rc));
    if (c.rc == ERROR_SUCCESS) {
      ++taken;
      EXPECT_EQ(device->UploadedRecords(), (std::vector<std::string>{kLine, other}));
    }
  }
  EXPECT_EQ(Frames(4 * taken).size(), 4 * taken);
}

TEST_F(KelnetUpload, NoDataRecordsSendsAnEmptyHeader) {
  ASSERT_THAT(KNT_UploadFirmwareFile(h, File(":020000040000FA\n:00000001FF\n")),
              IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Received(2), Bytes({0x0A}) + "Upld" + Bytes({0, 0, 0, 0, 0, 0}) + Bytes({0x06}) +
                             "UFin" + Bytes({0, 0}));
}

TEST_F(KelnetUpload, LargeImageGoesOutWholeInOneMessage) {
  // Tens of kilobytes in one posted string: every byte must be sent.
  std::string text;
  const int kRecords = 20000;  // about 1 MB
  for (int i = 0; i < kRecords; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, ":10%04X00000102030405060708090A0B0C0D0E0F%02X\n",
                  (i * 16) & 0xFFFF, 0);
    text += line;
  }
  ASSERT_THAT(KNT_UploadFirmwareFile(h, File(text)),
              IsResult(ERROR_SUCCESS));  // the device checks count and word
  EXPECT_EQ(device->UploadedRecords().size(), static_cast<size_t>(kRecords));
}

TEST_F(KelnetUpload, DeviceVerdictsAndFileFailures) {
  device->Script({Fault::Kind::Err, {}, Bytes({9})});
  SetLastError(0);
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(kLine + "\n")), IsResult(ERROR_BAD_NET_RESP));
  EXPECT_EQ(GetLastError(), 9u);
  EXPECT_THAT(KNT_UploadFirmwareFile(h, "/nonexistent/kelnet.hex"), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(KNT_UploadFirmwareFile(h, "/"),
              IsResult(ERROR_FILE_NOT_FOUND));  // a folder is no firmware file
}

TEST_F(KelnetUpload, OnlyRegularFilesUpToTheSizeLimit) {
  // Anything but a regular file is refused before it is read: a device
  // would give data without end, a pipe none at all (and opening it would
  // wait for a writer). A file over the limit is refused before it is read.
  const std::string dir = ::testing::TempDir() + "kelnet_files_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/pipe.hex", huge = dir + "/huge.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t{16} << 20) + 1), 0);  // sparse: no disk taken
  close(fd);
  struct Case {
    std::string path;
    uint32_t rc;
  };
  const Case cases[] = {
      {dir, ERROR_FILE_NOT_FOUND},         {"/dev/zero", ERROR_FILE_NOT_FOUND},
      {"/dev/null", ERROR_FILE_NOT_FOUND}, {fifo, ERROR_FILE_NOT_FOUND},
      {huge, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(KNT_UploadFirmwareFile(h, c.path.c_str()), IsResult(c.rc));
  }
  EXPECT_TRUE(device->Log().empty());
  for (const std::string& path : {fifo, huge}) std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST_F(KelnetUpload, RequestAfterAnUploadStillGoingOutGoesBehindIt) {
  // The device reads nothing while an upload larger than every socket
  // buffer goes out, so the upload is still being sent when it times out
  // and the next request is made. That request never goes into the middle
  // of the upload: it follows it on the same connection, and the device
  // takes the two in that order. Both time out meanwhile, so the device
  // has stayed silent about the upload through a further time-out: the
  // request after them goes on a fresh connection.
  // Records of the longest that fit a frame: 8 MB on the wire in few frames.
  constexpr size_t kRecords = 32000;
  const std::string record = ":78000000" + std::string(240, 'A') + "00";
  ASSERT_EQ(4 + record.size(), 255u);
  std::string text;
  for (size_t i = 0; i < kRecords; ++i) text += record + "\n";
  const char* path = File(text);
  device->PauseReading(true);
  ASSERT_THAT(KNT_SetTimeout(h, 100), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(KNT_UploadFirmwareFile(h, path), IsResult(ERROR_TIMEOUT));
  EXPECT_THAT(KNT_DIO_Write1(h, 5, 1), IsResult(ERROR_TIMEOUT));
  device->PauseReading(false);
  const std::string set = Frame("WPDO" + Frame(Six(0x20) + Six(0x20)));
  ASSERT_TRUE(device->WaitForFrames(kRecords + 3, 60s));
  EXPECT_EQ(device->Log().back(), set);
  EXPECT_EQ(device->UploadedRecords().size(), kRecords);
  EXPECT_EQ(device->Points(), Six(0x20));
  ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(KNT_DIO_Write1(h, 5, 0), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(device->Points(), Six(0));
  EXPECT_EQ(device->Accepted(), 2u);
  const auto log = device->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), set), 1);
}

TEST_F(KelnetUpload, RecordTooLongForItsFrameGives24) {
  // Cut to fit, the record would be broken, so it is refused.
  std::string line = ":7F000000" + std::string(254, 'A') + "00";
  ASSERT_GT(line.size(), 251u);
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(line + "\n")), IsResult(ERROR_BAD_LENGTH));
  EXPECT_TRUE(device->Log().empty());
}

TEST_F(KelnetUpload, SilenceWaitsTwiceTheTimeout) {
  ASSERT_THAT(KNT_SetTimeout(h, 100), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::NoReply});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(kLine + "\n")), IsResult(ERROR_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
}

TEST_F(KelnetUpload, LongestTimeoutDoublesWithoutWrapping) {
  // Twice the longest time-out passes 32 bits: with a 32-bit tick count the
  // deadline would wrap and the upload fail at once with 1460.
  ASSERT_THAT(KNT_SetTimeout(h, 0x7FFFFFFF), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::Late, 30ms});
  EXPECT_THAT(KNT_UploadFirmwareFile(h, File(kLine + "\n")), IsResult(ERROR_SUCCESS));
}
