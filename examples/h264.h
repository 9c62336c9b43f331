// H.264 for the sample plugins, without a codec library: an Annex B byte
// stream cut into NAL units and access units, the frame rate an SPS states,
// a clip loaded whole for a camera to loop through, and the header the
// sample camera puts before each access unit it sends. Header-only, plain
// C++17; builds in every tree.
//
// A frame payload of the H.264 camera is kFrameHeaderSize bytes of
// little-endian fields and then one access unit in Annex B form (start
// codes included); an access unit with an IDR picture starts with its
// sequence and picture parameter sets:
//   u32 kFrameMagic ("H264" in the first four bytes)
//   u32 camera      0, 1, ... (the provider ID's low bits)
//   u32 sequence    per camera, counting every video frame sent
//   u32 flags       bit 0: a key frame (an IDR picture)
//   u64 pts         presentation time in microseconds: sequence / frame rate
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace example::h264 {

// NAL unit types used here.
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAccessUnitDelimiter = 9;

// One NAL unit of a byte stream: [start, end) is its start code (with a
// leading zero byte when there is one), header byte and payload; `header`
// is the offset of its header byte. `end` follows its last byte that is not
// zero: a NAL unit never ends in a zero byte, so zeros before the next start
// code or at the end of the stream belong to none.
struct Nal {
  size_t start = 0, header = 0, end = 0;
  uint8_t type = 0;
};

// The NAL units of an Annex B byte stream, in order. Bytes before the first
// start code are not part of any; a start code with nothing after it is
// dropped.
inline std::vector<Nal> SplitNals(const uint8_t* data, size_t size) {
  std::vector<Nal> nals;
  size_t i = 0;
  auto nextStartCode = [&](size_t from) {  // offset of the "00 00 01", or size
    for (size_t p = from; p + 3 <= size; ++p) {
      if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return p;
    }
    return size;
  };
  i = nextStartCode(0);
  while (i < size) {
    const size_t start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
    const size_t header = i + 3;
    const size_t next = nextStartCode(header);
    size_t end = next;
    while (end > header && data[end - 1] == 0) --end;
    if (header < end)
      nals.push_back({start, header, end, static_cast<uint8_t>(data[header] & 0x1F)});
    i = next;
  }
  return nals;
}

inline bool IsVcl(uint8_t type) { return type >= kNalSlice && type <= kNalIdrSlice; }

// One access unit: [start, end) of the stream, start codes included.
struct AccessUnit {
  size_t start = 0, end = 0;
  bool idr = false;            // holds an IDR slice
  bool parameterSets = false;  // holds an SPS and a PPS
};

// The access units of an Annex B byte stream, by the NAL unit types that
// begin one: an access unit delimiter, SPS, PPS, SEI or types 14-18 after
// the last picture's slices, or the first slice of a new picture (its
// first_mb_in_slice is 0, which codes as a first bit of 1; data partitions B
// and C begin with another field and always follow their partition A). NAL
// units before the first slice belong to the first access unit.
inline std::vector<AccessUnit> SplitAccessUnits(const uint8_t* data, size_t size) {
  std::vector<AccessUnit> units;
  bool sawSlice = false;  // the current access unit has a slice already
  bool sps = false, pps = false;
  for (const Nal& nal : SplitNals(data, size)) {
    const uint8_t type = nal.type;
    bool begins = false;
    if (IsVcl(type)) {
      const bool partitionBOrC = type == 3 || type == 4;
      const bool firstSlice =
          !partitionBOrC && nal.header + 1 < nal.end && (data[nal.header + 1] & 0x80) != 0;
      begins = sawSlice && firstSlice;
    } else if (type == kNalAccessUnitDelimiter || type == kNalSps || type == kNalPps ||
               type == kNalSei || (type >= 14 && type <= 18)) {
      begins = sawSlice;
    }
    if (units.empty() || begins) {
      if (!units.empty()) units.back().parameterSets = sps && pps;
      units.push_back({nal.start, nal.end, false, false});
      sawSlice = false;
      sps = pps = false;
    }
    AccessUnit& unit = units.back();
    unit.end = nal.end;
    sawSlice = sawSlice || IsVcl(type);
    unit.idr = unit.idr || type == kNalIdrSlice;
    sps = sps || type == kNalSps;
    pps = pps || type == kNalPps;
  }
  if (!units.empty()) units.back().parameterSets = sps && pps;
  return units;
}

// A frame rate as a fraction, frames per `den` seconds.
struct FrameRate {
  uint32_t num = 0, den = 1;
};

// Reads Exp-Golomb coded fields from an RBSP (emulation prevention bytes
// removed). Reading past the end sets `failed` and gives zeros.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0 && zeros_ >= 2) {
        zeros_ = 0;
        continue;  // an emulation prevention byte
      }
      zeros_ = data[i] == 0 ? zeros_ + 1 : 0;
      rbsp_.push_back(data[i]);
    }
  }
  uint32_t Bit() {
    if (bit_ >= rbsp_.size() * 8) {
      failed = true;
      return 0;
    }
    const uint32_t value = (rbsp_[bit_ / 8] >> (7 - bit_ % 8)) & 1;
    ++bit_;
    return value;
  }
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  uint32_t Ue() {
    int leadingZeros = 0;
    while (Bit() == 0) {
      if (failed || ++leadingZeros > 31) {
        failed = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << leadingZeros) - 1 + Bits(leadingZeros));
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed = false;

 private:
  std::vector<uint8_t> rbsp_;
  size_t bit_ = 0;
  int zeros_ = 0;
};

// The frame rate that an SPS's timing information states (time_scale over
// twice num_units_in_tick), from the bytes after its NAL header byte; false
// when the SPS has no timing information or cannot be read.
inline bool ReadFrameRate(const uint8_t* sps, size_t size, FrameRate* rate) {
  BitReader r(sps, size);
  const uint32_t profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level_idc
  r.Ue();      // seq_parameter_set_id
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                           118, 128, 138, 139, 134, 135};
  bool high = false;
  for (uint32_t p : kHighProfiles) high = high || p == profile;
  if (high) {
    const uint32_t chroma = r.Ue();
    if (chroma == 3) r.Bit();  // separate_colour_plane_flag
    r.Ue();                    // bit_depth_luma_minus8
    r.Ue();                    // bit_depth_chroma_minus8
    r.Bit();                   // qpprime_y_zero_transform_bypass_flag
    if (r.Bit()) {             // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed; ++i) {
        if (!r.Bit()) continue;
        int last = 8, next = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64) && !r.failed; ++j) {
          if (next != 0) next = (last + r.Se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.Bit();
    r.Se();
    r.Se();
    const uint32_t cycle = r.Ue();
    for (uint32_t i = 0; i < cycle && !r.failed; ++i) r.Se();
  }
  r.Ue();                 // max_num_ref_frames
  r.Bit();                // gaps_in_frame_num_value_allowed_flag
  r.Ue();                 // pic_width_in_mbs_minus1
  r.Ue();                 // pic_height_in_map_units_minus1
  if (!r.Bit()) r.Bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.Bit();                // direct_8x8_inference_flag
  if (r.Bit()) {          // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.Ue();
  }
  if (!r.Bit()) return false;                   // vui_parameters_present_flag
  if (r.Bit() && r.Bits(8) == 255) r.Bits(32);  // aspect ratio, extended SAR
  if (r.Bit()) r.Bit();                         // overscan
  if (r.Bit()) {                                // video signal type
    r.Bits(4);
    if (r.Bit()) r.Bits(24);  // colour description
  }
  if (r.Bit()) {  // chroma location
    r.Ue();
    r.Ue();
  }
  if (!r.Bit()) return false;  // timing_info_present_flag
  const uint32_t unitsInTick = r.Bits(32);
  const uint32_t timeScale = r.Bits(32);
  if (r.failed || unitsInTick == 0 || timeScale == 0) return false;
  // Reduced, so that sequence * 1000000 * den stays far from overflow.
  uint64_t num = timeScale, den = uint64_t{2} * unitsInTick;
  uint64_t a = num, b = den;
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  num /= a;
  den /= a;
  if (den > UINT32_MAX) return false;
  rate->num = static_cast<uint32_t>(num);
  rate->den = static_cast<uint32_t>(den);
  return true;
}

// A clip loaded whole: its access units as a camera sends them, in stream
// order, and the frame rate of its first SPS that states one.
class Clip {
 public:
  // Reads and splits the file; false with `error` set when it cannot be
  // read or holds no IDR picture.
  bool Load(const std::string& path, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
      *error = "cannot read " + path;
      return false;
    }
    return Parse(bytes.data(), bytes.size(), error);
  }

  // Splits a stream held in memory (Load's second half).
  bool Parse(const uint8_t* data, size_t size, std::string* error) {
    units_.clear();
    key_.clear();
    rate_ = {};
    std::vector<uint8_t> parameterSets;  // the last SPS and PPS seen, start codes included
    std::vector<uint8_t> firstParameterSets;
    std::vector<size_t> waiting;  // IDR units before any parameter set
    for (const AccessUnit& unit : SplitAccessUnits(data, size)) {
      std::vector<uint8_t> bytes;
      if (unit.idr && !unit.parameterSets) bytes = parameterSets;
      if (unit.idr && !unit.parameterSets && parameterSets.empty())
        waiting.push_back(units_.size());
      std::vector<uint8_t> sps, pps;
      for (const Nal& nal : SplitNals(data + unit.start, unit.end - unit.start)) {
        const uint8_t* at = data + unit.start;
        if (nal.type == kNalSps) {
          sps.assign({0, 0, 0, 1});
          sps.insert(sps.end(), at + nal.header, at + nal.end);
          if (rate_.num == 0) {
            ReadFrameRate(at + nal.header + 1, nal.end - nal.header - 1, &rate_);
          }
        } else if (nal.type == kNalPps) {
          pps.assign({0, 0, 0, 1});
          pps.insert(pps.end(), at + nal.header, at + nal.end);
        }
      }
      if (!sps.empty() && !pps.empty()) {
        parameterSets = sps;
        parameterSets.insert(parameterSets.end(), pps.begin(), pps.end());
        if (firstParameterSets.empty()) firstParameterSets = parameterSets;
      }
      bytes.insert(bytes.end(), data + unit.start, data + unit.end);
      units_.push_back(std::move(bytes));
      key_.push_back(unit.idr && (unit.parameterSets || !parameterSets.empty()));
    }
    // IDR units that came before any parameter set take the first ones: the
    // clip loops, and a decoder needs them before the picture.
    for (size_t index : waiting) {
      if (firstParameterSets.empty()) break;
      units_[index].insert(units_[index].begin(), firstParameterSets.begin(),
                           firstParameterSets.end());
      key_[index] = true;
    }
    bool anyKey = false;
    for (bool key : key_) anyKey = anyKey || key;
    if (!anyKey) {
      *error = "no IDR picture with parameter sets";
      units_.clear();
      key_.clear();
      return false;
    }
    return true;
  }

  size_t size() const { return units_.size(); }
  // The access unit as sent: an IDR unit starts with an SPS and a PPS.
  const std::vector<uint8_t>& unit(size_t index) const { return units_[index]; }
  bool key(size_t index) const { return key_[index]; }
  // {0, 1} when no SPS states one.
  FrameRate frameRate() const { return rate_; }

 private:
  std::vector<std::vector<uint8_t>> units_;
  std::vector<bool> key_;
  FrameRate rate_;
};

// The SPS and PPS NAL units of an access unit, each with a four-byte start
// code, SPS first: the codec's private data of a recording. Empty when the
// unit lacks either.
inline std::vector<uint8_t> ParameterSets(const uint8_t* unit, size_t size) {
  std::vector<uint8_t> sps, pps;
  for (const Nal& nal : SplitNals(unit, size)) {
    std::vector<uint8_t>* into = nal.type == kNalSps ? &sps : nal.type == kNalPps ? &pps : nullptr;
    if (into == nullptr || !into->empty()) continue;  // the first of each
    into->assign({0, 0, 0, 1});
    into->insert(into->end(), unit + nal.header, unit + nal.end);
  }
  if (sps.empty() || pps.empty()) return {};
  sps.insert(sps.end(), pps.begin(), pps.end());
  return sps;
}

// The sample camera's header before each access unit.
constexpr uint32_t kFrameMagic = 0x34363248;  // "H264" in the first four bytes
constexpr size_t kFrameHeaderSize = 24;
constexpr uint32_t kFrameKey = 1;

struct FrameHeader {
  uint32_t camera = 0, sequence = 0;
  bool key = false;
  uint64_t ptsMicros = 0;
};

inline void PutFrameHeader(uint8_t* at, const FrameHeader& header) {
  auto put = [&at](uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) *at++ = static_cast<uint8_t>(value >> (8 * b));
  };
  put(kFrameMagic, 4);
  put(header.camera, 4);
  put(header.sequence, 4);
  put(header.key ? kFrameKey : 0, 4);
  put(header.ptsMicros, 8);
}

// False when the payload is too short or does not begin with the magic.
inline bool GetFrameHeader(const uint8_t* at, size_t size, FrameHeader* header) {
  if (at == nullptr || size < kFrameHeaderSize) return false;
  auto get = [&at](int bytes) {
    uint64_t value = 0;
    for (int b = 0; b < bytes; ++b) value |= uint64_t{*at++} << (8 * b);
    return value;
  };
  if (get(4) != kFrameMagic) return false;
  header->camera = static_cast<uint32_t>(get(4));
  header->sequence = static_cast<uint32_t>(get(4));
  header->key = (get(4) & kFrameKey) != 0;
  header->ptsMicros = get(8);
  return true;
}

// The presentation time of frame `sequence` at `rate`, in microseconds.
inline uint64_t PtsMicros(uint32_t sequence, FrameRate rate) {
  if (rate.num == 0) return 0;
  return uint64_t{sequence} * 1000000u * rate.den / rate.num;
}

}  // namespace example::h264
