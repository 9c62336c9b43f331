// The parent link's framing over reads cut where the input says. Input: one
// byte (low four bits N; high four bits 0xF: repeat), N little-endian u16
// read sizes (0: as much as the buffer takes), then the stream the parent
// sends; with repeat, those bytes over and over to kMaxStream bytes, so
// that a short input fills the largest packets and the whole buffer. The
// reads take the sizes in turn, each capped by the free part of the receive
// buffer, as the link's socket read is; after kMaxCutReads reads the rest
// comes in reads as large as the buffer takes. Every call of TakePackets is
// checked against a plain model of the stream: each packet delivered is the
// next packet of the bytes received since the last drop, at its place in
// the stream; a bad length drops exactly what was buffered; what stays is
// the unfinished rest, and the buffer has room for the next read.
// Identification packets are split into their fields as the link does.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/framing.h"
#include "tests/fuzz/check.h"

namespace {

constexpr uint32_t kBufferSize = 65536;  // the core's receive buffer
constexpr size_t kMaxCutReads = 256;
// A repeated stream stops past this: the largest packet and a little more.
constexpr size_t kMaxStream = 66000;

uint32_t Little32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The identification fields, split the plain way.
void CheckIdentification(const uint8_t* payload, size_t size) {
  const ipc::Identification got = ipc::ParseIdentification(payload, size);
  const std::string_view text(reinterpret_cast<const char*>(payload), size);
  std::vector<std::string_view> fields;
  for (size_t begin = 0; fields.size() < 3;) {
    const size_t nul = text.find('\0', begin);
    fields.push_back(text.substr(begin, nul == std::string_view::npos ? nul : nul - begin));
    if (nul == std::string_view::npos) break;
    begin = nul + 1;
  }
  FUZZ_CHECK(got.file && *got.file == fields[0]);
  FUZZ_CHECK(got.version.has_value() == (fields.size() > 1));
  if (got.version) FUZZ_CHECK(*got.version == fields[1]);
  FUZZ_CHECK(got.background.has_value() == (fields.size() > 2));
  if (got.background) FUZZ_CHECK(*got.background == (fields[2] == "Background:true"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cuts = data[0] & 0x0F;
  if (size < 1 + 2 * cuts) return 0;
  std::vector<uint32_t> readSizes;
  for (size_t i = 0; i < cuts; ++i) readSizes.push_back(data[1 + 2 * i] | data[2 + 2 * i] << 8);
  // Kept from input to input: a fresh stream of the largest size would be
  // mapped and unmapped each time.
  static std::string stream;
  stream.assign(reinterpret_cast<const char*>(data) + 1 + 2 * cuts, size - 1 - 2 * cuts);
  if ((data[0] >> 4) == 0x0F && !stream.empty()) {
    stream.reserve(kMaxStream + size);
    while (stream.size() < kMaxStream) stream.append(stream, 0, kMaxStream - stream.size());
  }

  // Heap memory of exactly the buffer's size: a step past it is an overflow.
  // Kept from input to input (what the last one left is poisoned below).
  static const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
  // Bytes past the fill are not the framing's to read: they stay poisoned
  // (at first the whole buffer; then what the last input left filled).
  static uint32_t leftFilled = kBufferSize;
  ASAN_POISON_MEMORY_REGION(buffer.get(), leftFilled);
  uint32_t fill = 0;
  size_t sent = 0;     // stream bytes read so far
  size_t pending = 0;  // stream offset of buffer[0]
  size_t nextRead = 0;
  while (sent < stream.size()) {
    uint32_t want =
        readSizes.empty() || nextRead >= kMaxCutReads ? 0 : readSizes[nextRead % readSizes.size()];
    ++nextRead;
    if (want == 0) want = kBufferSize;
    const uint32_t got =
        static_cast<uint32_t>(std::min<size_t>({want, kBufferSize - fill, stream.size() - sent}));
    FUZZ_CHECK(got > 0);  // the buffer always has room for the next read
    ASAN_UNPOISON_MEMORY_REGION(buffer.get() + fill, got);
    std::memcpy(buffer.get() + fill, stream.data() + sent, got);
    fill += got;
    sent += got;

    // The model: the packets of the buffered bytes, up to a bad length.
    std::vector<std::pair<size_t, uint32_t>> expected;  // stream offset, length
    bool badLength = false;
    size_t at = pending;
    while (sent - at >= ipc::kHeaderSize) {
      const uint32_t length = Little32(stream, at);
      if (length < ipc::kHeaderSize || length > ipc::kMaxPacket) {
        badLength = true;
        break;
      }
      if (length > sent - at) break;
      expected.emplace_back(at, length);
      at += length;
    }

    size_t delivered = 0;
    bool dropped = false;
    const uint32_t before = fill;
    ipc::TakePackets(
        buffer.get(), fill,
        [&](const uint8_t* packet, uint32_t length) {
          FUZZ_CHECK(!dropped);
          FUZZ_CHECK(delivered < expected.size());
          const auto [offset, wantLength] = expected[delivered++];
          FUZZ_CHECK(length == wantLength);
          FUZZ_CHECK(packet >= buffer.get() && packet + length <= buffer.get() + before);
          FUZZ_CHECK(std::memcmp(packet, stream.data() + offset, length) == 0);
          const ipc::PacketHeader header = ipc::ReadHeader(packet);
          if (header.type == ipc::kTypeIdentification && length > ipc::kHeaderSize) {
            CheckIdentification(packet + ipc::kHeaderSize, length - ipc::kHeaderSize);
          }
        },
        [&] {
          FUZZ_CHECK(!dropped);
          dropped = true;
        });
    if (fill < before) ASAN_POISON_MEMORY_REGION(buffer.get() + fill, before - fill);

    FUZZ_CHECK(delivered == expected.size());
    FUZZ_CHECK(dropped == badLength);
    if (badLength) {
      // Everything buffered is gone; the next read starts afresh.
      FUZZ_CHECK(fill == 0);
      pending = sent;
    } else {
      pending = at;
      FUZZ_CHECK(fill == sent - pending);
      FUZZ_CHECK(std::memcmp(buffer.get(), stream.data() + pending, fill) == 0);
    }
    FUZZ_CHECK(fill < kBufferSize);
  }
  leftFilled = fill;
  return 0;
}
