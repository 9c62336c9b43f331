// The sample plugins' H.264 pieces (examples/h264.h) on hand-made streams:
// NAL units and access units, the frame rate an SPS states, the clip as a
// camera sends it, the camera's frame header; and the structure of the test
// clip when the tree has one.
#include "examples/h264.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace h264 = example::h264;
using Bytes = std::vector<uint8_t>;

// Writes fields MSB first as an SPS codes them.
class BitWriter {
 public:
  BitWriter& U(int count, uint64_t value) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
    return *this;
  }
  BitWriter& Ue(uint32_t value) {
    const uint64_t x = uint64_t{value} + 1;
    int length = 0;
    while ((x >> length) > 1) ++length;
    return U(length, 0).U(length + 1, x);
  }
  BitWriter& Se(int32_t value) {
    return Ue(value > 0 ? 2 * static_cast<uint32_t>(value) - 1 : 2 * static_cast<uint32_t>(-value));
  }
  // The RBSP: the stop bit, zeros to the byte boundary, then emulation
  // prevention bytes wherever two zero bytes precede a byte of 0..3.
  Bytes Escaped() const {
    std::vector<bool> bits = bits_;
    bits.push_back(true);
    while (bits.size() % 8 != 0) bits.push_back(false);
    Bytes out;
    int zeros = 0;
    for (size_t i = 0; i < bits.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// The fields of a hand-made SPS that decide how the rest is read.
struct SpsFields {
  uint32_t profile = 66;
  uint32_t chroma = 1;        // high profiles only
  bool scalingLists = false;  // high profiles only: some lists, each kind once
  uint32_t pocType = 0;
  bool frameMbsOnly = true;
  bool cropping = false;
  bool vui = true;
  bool vuiExtras = false;  // extended SAR, overscan, signal type with colours, chroma location
  bool timing = true;
  uint32_t unitsInTick = 1, timeScale = 50;
  size_t cut = 0;  // bytes taken off the end
};

// The SPS after its NAL header byte, escaped.
Bytes Sps(const SpsFields& f) {
  BitWriter w;
  w.U(8, f.profile).U(8, 0).U(8, 30).Ue(0);
  if (f.profile == 100 || f.profile == 244) {
    w.Ue(f.chroma);
    if (f.chroma == 3) w.U(1, 0);
    w.Ue(0).Ue(0).U(1, 0).U(1, f.scalingLists);
    if (f.scalingLists) {
      for (int i = 0; i < (f.chroma != 3 ? 8 : 12); ++i) {
        const bool present = i == 0 || i == 1 || i == 6 || i == 11;
        w.U(1, present);
        if (i == 0) w.Se(-8);  // the scale becomes 0: the rest of the list is not coded
        if (i == 1) {
          for (int j = 0; j < 16; ++j) w.Se(j % 2 == 0 ? 5 : -3);
        }
        if (i == 6 || i == 11) {
          for (int j = 0; j < 64; ++j) w.Se(1);  // an 8x8 list: 64 deltas
        }
      }
    }
  }
  w.Ue(0).Ue(f.pocType);
  if (f.pocType == 0) w.Ue(2);
  if (f.pocType == 1) w.U(1, 0).Se(-1).Se(2).Ue(3).Se(1).Se(-2).Se(3);
  w.Ue(3).U(1, 0).Ue(39).Ue(22).U(1, f.frameMbsOnly);
  if (!f.frameMbsOnly) w.U(1, 1);
  w.U(1, 1).U(1, f.cropping);
  if (f.cropping) w.Ue(0).Ue(0).Ue(0).Ue(4);
  w.U(1, f.vui);
  if (f.vui) {
    w.U(1, f.vuiExtras);
    if (f.vuiExtras) w.U(8, 255).U(16, 4).U(16, 3);
    w.U(1, f.vuiExtras);
    if (f.vuiExtras) w.U(1, 1);
    w.U(1, f.vuiExtras);
    if (f.vuiExtras) w.U(3, 5).U(1, 0).U(1, 1).U(24, 0x010101);
    w.U(1, f.vuiExtras);
    if (f.vuiExtras) w.Ue(1).Ue(2);
    w.U(1, f.timing);
    if (f.timing) w.U(32, f.unitsInTick).U(32, f.timeScale).U(1, 1);
    w.U(1, 0).U(1, 0).U(1, 0).U(1, 0);  // no HRD, no pic_struct, no restriction
  }
  Bytes sps = w.Escaped();
  sps.resize(sps.size() - f.cut);
  return sps;
}

bool HasEmulationPrevention(const Bytes& bytes) {
  for (size_t i = 2; i < bytes.size(); ++i) {
    if (bytes[i - 2] == 0 && bytes[i - 1] == 0 && bytes[i] == 3) return true;
  }
  return false;
}

TEST(H264, ReadFrameRateFollowsTheSpsToItsTiming) {
  const struct {
    const char* label;
    SpsFields sps;
    bool ok;
    uint32_t num, den;
  } cases[] = {
      // A tick of 1 codes as 31 zero bits: the RBSP needs an escape there.
      {"baseline, escaped tick", {}, true, 25, 1},
      {"fields between the sizes and the timing",
       {.pocType = 1,
        .frameMbsOnly = false,
        .cropping = true,
        .vuiExtras = true,
        .unitsInTick = 1001,
        .timeScale = 60000},
       true,
       30000,
       1001},
      {"high profile, scaling lists",
       {.profile = 100, .scalingLists = true, .unitsInTick = 1001, .timeScale = 48000},
       true,
       24000,
       1001},
      {"4:4:4, twelve scaling lists",
       {.profile = 244, .chroma = 3, .scalingLists = true, .pocType = 2, .timeScale = 60},
       true,
       30,
       1},
      {"no VUI", {.vui = false}, false, 0, 0},
      {"VUI without timing", {.vuiExtras = true, .timing = false}, false, 0, 0},
      {"cut inside the timing", {.cut = 5}, false, 0, 0},
      {"a zero tick", {.unitsInTick = 0}, false, 0, 0},
  };
  // Each case on its own: a failed ASSERT ends only its case.
  const auto check = [](const auto& k) {
    SCOPED_TRACE(k.label);
    const Bytes sps = Sps(k.sps);
    if (k.ok && k.sps.unitsInTick == 1) {
      ASSERT_TRUE(HasEmulationPrevention(sps));
    }
    h264::FrameRate rate{7, 7};
    EXPECT_EQ(h264::ReadFrameRate(sps.data(), sps.size(), &rate), k.ok);
    if (k.ok) {
      EXPECT_EQ(rate.num, k.num);
      EXPECT_EQ(rate.den, k.den);
    } else {
      EXPECT_EQ(rate.num, 7u);  // untouched
    }
  };
  for (const auto& k : cases) check(k);
}

// Hand-made NAL units (header byte first). A slice's second byte begins with
// first_mb_in_slice: a first bit of 1 codes 0, the picture's first slice.
Bytes SpsNal(const SpsFields& fields) {
  Bytes nal{0x67};
  const Bytes body = Sps(fields);
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}
const Bytes kSps = SpsNal({});  // 25 frames a second
const Bytes kSps30 = SpsNal({.timeScale = 60});
const Bytes kSpsNoTiming = SpsNal({.profile = 77, .vui = false});
const Bytes kPps{0x68, 0xce, 0x38, 0x80};
const Bytes kPps2{0x68, 0xce, 0x3c, 0x80};
const Bytes kSei{0x06, 0x05, 0x01, 0x2a, 0x80};
const Bytes kAud{0x09, 0xf0};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21, 0xa0};
const Bytes kIdrSecondSlice{0x65, 0x41, 0x9a, 0x02};  // first_mb_in_slice 1
const Bytes kP{0x41, 0x9a, 0x22, 0x6c};
const Bytes kPSecondSlice{0x41, 0x5a, 0x11, 0x07};
const Bytes kPartitionA{0x42, 0x9a, 0x22, 0x6c};  // a partitioned slice: A, then B and C
const Bytes kPartitionB{0x43, 0x80, 0x31};        // slice_id 0 codes as a first bit of 1
const Bytes kPartitionC{0x44, 0x80, 0x47};

// A byte stream built piece by piece, with where each NAL unit should be.
struct Piece {
  int startCode;  // 3 or 4; 0: `bytes` is not a NAL unit
  Bytes bytes;
};

struct Built {
  Bytes stream;
  std::vector<h264::Nal> nals;
};

Built Build(const std::vector<Piece>& pieces) {
  Built b;
  for (const Piece& piece : pieces) {
    if (piece.startCode == 0) {
      b.stream.insert(b.stream.end(), piece.bytes.begin(), piece.bytes.end());
      continue;
    }
    h264::Nal nal;
    nal.start = b.stream.size();
    if (piece.startCode == 4) b.stream.push_back(0);
    b.stream.insert(b.stream.end(), {0, 0, 1});
    nal.header = b.stream.size();
    b.stream.insert(b.stream.end(), piece.bytes.begin(), piece.bytes.end());
    nal.end = b.stream.size();
    nal.type = piece.bytes[0] & 0x1F;
    b.nals.push_back(nal);
  }
  return b;
}

Piece S3(const Bytes& nal) { return {3, nal}; }
Piece S4(const Bytes& nal) { return {4, nal}; }
Piece Raw(const Bytes& bytes) { return {0, bytes}; }

// An access unit expected: how many of the NAL units in a row it holds.
struct Unit {
  size_t nals;
  bool idr = false, parameterSets = false;
};

TEST(H264, SplitsNalUnitsAndAccessUnits) {
  const struct {
    const char* label;
    std::vector<Piece> pieces;
    std::vector<Unit> units;
  } cases[] = {
      {"3- and 4-byte start codes",
       {S4(kSps), S3(kPps), S4(kIdr), S3(kP), S4(kP)},
       {{3, true, true}, {1}, {1}}},
      {"bytes before the first start code",
       {Raw({0xaa, 0x00, 0xbb, 0x00}), S4(kIdr), S3(kP)},
       {{1, true}, {1}}},
      {"an access unit delimiter begins the next unit",
       {S4(kAud), S4(kSps), S4(kPps), S4(kIdr), S4(kAud), S4(kP), S4(kAud), S4(kP)},
       {{4, true, true}, {2}, {2}}},
      {"SEI, SPS, PPS and IDR in one unit",
       {S4(kP), S4(kSei), S4(kSps), S4(kPps), S4(kIdr), S4(kP)},
       {{1}, {4, true, true}, {1}}},
      {"a picture of two slices is one unit",
       {S4(kSps), S4(kPps), S4(kIdr), S4(kIdrSecondSlice), S4(kP), S3(kPSecondSlice), S4(kP)},
       {{4, true, true}, {2}, {1}}},
      {"partitions B and C stay with their slice",
       {S4(kIdr), S4(kPartitionA), S4(kPartitionB), S4(kPartitionC), S4(kPartitionA)},
       {{1, true}, {3}, {1}}},
      {"zero bytes after a unit and at the end",
       {S4(kIdr), Raw({0, 0}), S4(kP), S3(kP), Raw({0, 0, 0})},
       {{1, true}, {1}, {1}}},
      {"a lone start code at the end", {S4(kIdr), S3(kP), Raw({0, 0, 0, 1})}, {{1, true}, {1}}},
      {"a lone 3-byte start code at the end", {S4(kIdr), Raw({0, 0, 1})}, {{1, true}}},
      {"two start codes in a row", {S4(kIdr), Raw({0, 0, 1}), S4(kP)}, {{1, true}, {1}}},
      {"no start code", {Raw({0xaa, 0x00, 0x00, 0x02, 0x01})}, {}},
      {"empty", {}, {}},
  };
  // Each case on its own: a failed ASSERT ends only its case.
  const auto check = [](const auto& k) {
    SCOPED_TRACE(k.label);
    const Built built = Build(k.pieces);
    const std::vector<h264::Nal> nals = h264::SplitNals(built.stream.data(), built.stream.size());
    ASSERT_EQ(nals.size(), built.nals.size());
    for (size_t i = 0; i < nals.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(nals[i].start, built.nals[i].start);
      EXPECT_EQ(nals[i].header, built.nals[i].header);
      EXPECT_EQ(nals[i].end, built.nals[i].end);
      EXPECT_EQ(nals[i].type, built.nals[i].type);
    }
    const std::vector<h264::AccessUnit> units =
        h264::SplitAccessUnits(built.stream.data(), built.stream.size());
    ASSERT_EQ(units.size(), k.units.size());
    size_t first = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE("unit " + std::to_string(i));
      const size_t last = first + k.units[i].nals - 1;
      ASSERT_LT(last, nals.size());
      EXPECT_EQ(units[i].start, built.nals[first].start);
      EXPECT_EQ(units[i].end, built.nals[last].end);
      EXPECT_EQ(units[i].idr, k.units[i].idr);
      EXPECT_EQ(units[i].parameterSets, k.units[i].parameterSets);
      first = last + 1;
    }
    EXPECT_EQ(first, units.empty() ? 0 : nals.size());
  };
  for (const auto& k : cases) check(k);
}

Bytes WithStartCode(const Bytes& nal) {
  Bytes out{0, 0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(H264, ClipGivesEveryIdrUnitItsParameterSets) {
  const Bytes sps = WithStartCode(kSps), pps = WithStartCode(kPps);
  const Bytes sps2 = WithStartCode(kSpsNoTiming), pps2 = WithStartCode(kPps2);
  const Bytes sps30 = WithStartCode(kSps30);
  const Bytes idr = WithStartCode(kIdr), p = WithStartCode(kP);
  const struct {
    const char* label;
    std::vector<Bytes> stream;
    std::vector<Bytes> units;  // as sent
    std::vector<bool> key;
    uint32_t rateNum;  // of the first SPS that states a rate; 0: none does
  } cases[] = {
      {"an IDR without its own takes the last ones",
       {sps2, pps2, idr, p, sps, pps, idr, p, idr, p},
       {Join({sps2, pps2, idr}), p, Join({sps, pps, idr}), p, Join({sps, pps, idr}), p},
       {true, false, true, false, true, false},
       25},
      {"an IDR before any takes the first ones",
       {idr, p, sps, pps, idr, p, sps30, pps2, idr},
       {Join({sps, pps, idr}), p, Join({sps, pps, idr}), p, Join({sps30, pps2, idr})},
       {true, false, true, false, true},
       25},
      {"parameter sets in a unit without an IDR count",
       {p, sps2, pps2, p, idr},
       {p, Join({sps2, pps2, p}), Join({sps2, pps2, idr})},
       {false, false, true},
       0},
  };
  // Each case on its own: a failed ASSERT ends only its case.
  const auto check = [](const auto& k) {
    SCOPED_TRACE(k.label);
    const Bytes stream = Join(k.stream);
    h264::Clip clip;
    std::string error;
    ASSERT_TRUE(clip.Parse(stream.data(), stream.size(), &error)) << error;
    ASSERT_EQ(clip.size(), k.units.size());
    for (size_t i = 0; i < clip.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(clip.unit(i), k.units[i]);
      EXPECT_EQ(clip.key(i), k.key[i]);
    }
    EXPECT_EQ(clip.frameRate().num, k.rateNum);
    EXPECT_EQ(clip.frameRate().den, 1u);
  };
  for (const auto& k : cases) check(k);
}

TEST(H264, ClipWithoutAPlayableIdrFails) {
  const Bytes p = WithStartCode(kP), idr = WithStartCode(kIdr);
  const Bytes sps = WithStartCode(kSps), pps = WithStartCode(kPps);
  for (const Bytes& stream : {Bytes{}, Join({sps, pps, p, p}), Join({idr, p}), Join({sps, idr})}) {
    SCOPED_TRACE(::testing::PrintToString(stream));
    h264::Clip clip;
    std::string error;
    EXPECT_FALSE(clip.Parse(stream.data(), stream.size(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(clip.size(), 0u);
  }
  h264::Clip clip;
  std::string error;
  EXPECT_FALSE(clip.Load("no/such/clip.h264", &error));
  EXPECT_NE(error.find("no/such/clip.h264"), std::string::npos) << error;
}

TEST(H264, ParameterSetsOfAUnit) {
  const Bytes unit = Join({WithStartCode(kSei),
                           {0, 0, 1},
                           kSps,
                           WithStartCode(kPps),
                           WithStartCode(kPps2),
                           WithStartCode(kIdr),
                           {0, 0}});
  EXPECT_EQ(h264::ParameterSets(unit.data(), unit.size()),
            Join({WithStartCode(kSps), WithStartCode(kPps)}));
  const Bytes noPps = Join({WithStartCode(kSps), WithStartCode(kIdr)});
  EXPECT_TRUE(h264::ParameterSets(noPps.data(), noPps.size()).empty());
}

TEST(H264, FrameHeader) {
  const h264::FrameHeader sent{0x01020304, 0xa0b0c0d0, true, 0x1122334455667788};
  uint8_t bytes[h264::kFrameHeaderSize + 1] = {};
  h264::PutFrameHeader(bytes, sent);
  // Little-endian, in this order: the magic reads "H264".
  const Bytes expected{'H',  '2',  '6',  '4',  0x04, 0x03, 0x02, 0x01, 0xd0, 0xc0, 0xb0, 0xa0,
                       0x01, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Bytes(bytes, bytes + h264::kFrameHeaderSize), expected);
  EXPECT_EQ(bytes[h264::kFrameHeaderSize], 0);  // nothing written past the header

  for (const bool key : {true, false}) {
    h264::FrameHeader header = sent;
    header.key = key;
    h264::PutFrameHeader(bytes, header);
    h264::FrameHeader got;
    ASSERT_TRUE(h264::GetFrameHeader(bytes, h264::kFrameHeaderSize, &got));
    EXPECT_EQ(got.camera, sent.camera);
    EXPECT_EQ(got.sequence, sent.sequence);
    EXPECT_EQ(got.key, key);
    EXPECT_EQ(got.ptsMicros, sent.ptsMicros);
  }

  h264::FrameHeader got;
  EXPECT_FALSE(h264::GetFrameHeader(bytes, h264::kFrameHeaderSize - 1, &got));  // short
  EXPECT_FALSE(h264::GetFrameHeader(nullptr, h264::kFrameHeaderSize, &got));
  bytes[3] = '5';  // a wrong magic
  EXPECT_FALSE(h264::GetFrameHeader(bytes, h264::kFrameHeaderSize, &got));
}

TEST(H264, PtsMicros) {
  EXPECT_EQ(h264::PtsMicros(0, {30, 1}), 0u);
  EXPECT_EQ(h264::PtsMicros(45, {30, 1}), 1500000u);
  EXPECT_EQ(h264::PtsMicros(30000, {30000, 1001}), 1001000000u);
  // A camera running for years at 30000/1001 does not overflow.
  EXPECT_EQ(h264::PtsMicros(0xFFFFFFFF, {30000, 1001}), 143308742076500u);
  EXPECT_EQ(h264::PtsMicros(7, {0, 1}), 0u);
}

#ifdef CORE_TEST_CLIP
// The test clip of tools/make-clip.sh: 10 s at 30 frames a second, an IDR
// picture every 30 frames, each with its own SPS and PPS.
TEST(H264, TheTestClip) {
  std::ifstream in(CORE_TEST_CLIP, std::ios::binary);
  ASSERT_TRUE(in) << CORE_TEST_CLIP;
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  h264::Clip clip;
  std::string error;
  ASSERT_TRUE(clip.Load(CORE_TEST_CLIP, &error)) << error;
  ASSERT_EQ(clip.size(), 300u);
  EXPECT_EQ(clip.frameRate().num, 30u);
  EXPECT_EQ(clip.frameRate().den, 1u);
  Bytes joined;
  for (size_t i = 0; i < clip.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& unit = clip.unit(i);
    joined.insert(joined.end(), unit.begin(), unit.end());
    EXPECT_EQ(clip.key(i), i % 30 == 0);
    const std::vector<h264::Nal> nals = h264::SplitNals(unit.data(), unit.size());
    ASSERT_FALSE(nals.empty());
    size_t idr = 0, slices = 0;
    for (const h264::Nal& nal : nals) {
      idr += nal.type == h264::kNalIdrSlice;
      slices += h264::IsVcl(nal.type);
    }
    EXPECT_GT(slices, 0u);
    EXPECT_EQ(idr > 0, clip.key(i));
    if (clip.key(i)) {
      ASSERT_GE(nals.size(), 3u);
      EXPECT_EQ(nals[0].type, h264::kNalSps);
      EXPECT_EQ(nals[1].type, h264::kNalPps);
      EXPECT_FALSE(h264::ParameterSets(unit.data(), unit.size()).empty());
    }
  }
  // Every IDR picture of the clip brings its own parameter sets: the units
  // are the file cut in pieces, nothing added, nothing lost.
  EXPECT_TRUE(joined == file);
}
#endif

}  // namespace
