// Kelnet: what a hostile device sends, as the client takes it in. The bytes
// after the first two stand for what the connection received; replies are
// taken from them as a request's wait takes them, classified against the
// code a request expects, and their payloads stored as the read exports
// store them, in room the first two bytes choose.
#include <array>

#include "connection.h"
#include "exports_impl.h"
#include "frame.h"
#include "support.h"

namespace {

// Room the caller gives, with guard bytes behind it that no call may touch.
struct Out {
  std::array<uint8_t, 256 + 16> bytes;
  int32_t room;
  int32_t size;
  explicit Out(uint8_t pick) : room(pick % 64 + 1), size(room) { bytes.fill(0xA5); }
  void Check() const {
    kelfuzz::Require(size >= 0 && size <= room, "the count stored is within the room given");
    for (size_t i = static_cast<size_t>(room); i < bytes.size(); ++i)
      kelfuzz::Require(bytes[i] == 0xA5, "nothing is written past the room given");
  }
};

// The reply a request's wait takes: the first whole frame with content, the
// empty frames before it dropped.
std::string NextReply(std::string& received) {
  kelnet::DropEmptyFrames(received);
  return kelnet::TakeFrame(received);
}

// One request's reply, taken and used as the export that `pick` names.
bool Reply(kelnet::TVClientSock& h, uint8_t pick) {
  const std::string frame = NextReply(h.InBuf2);
  if (frame.empty()) return false;
  kelfuzz::Require(frame.size() >= 2 && frame.size() == size_t{1} + static_cast<uint8_t>(frame[0]),
                   "a reply is one whole frame with content");
  std::string payload;
  const char* expected = pick % 3 == 2 ? "W_OK" : "R_OK";
  if (kelnet::ClassifyReply(h, frame, expected, payload) != ERROR_SUCCESS || payload.empty())
    return true;
  Out out(pick);
  if (pick % 3 == 0)
    kelnet::CopyStatusReply(pick / 3 % 4, &out.size, out.room, out.bytes.data(), payload);
  else
    kelnet::CopyCounted(payload, out.room, &out.size, out.bytes.data());
  out.Check();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kelnet::TVClientSock h;
  h.InBuf2.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (uint8_t pick : {data[0], data[1], static_cast<uint8_t>(data[0] ^ data[1])})
    if (!Reply(h, pick)) break;
  return 0;
}
