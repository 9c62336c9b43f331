// One Matroska file of H.264 video, written through libavformat: the
// recorder's writer for format mkv. Built only where the FFmpeg libraries
// are. Not thread-safe: one thread uses a writer at a time (the recorder's
// writer thread, then Close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVPacket;

namespace example {

class MkvWriter {
 public:
  MkvWriter() = default;
  MkvWriter(const MkvWriter&) = delete;
  MkvWriter& operator=(const MkvWriter&) = delete;
  ~MkvWriter();  // Close, when it has not been called

  // Creates `path` (replacing a file of that name) and writes the header of
  // one H.264 stream with time base 1/1000. `parameterSets` is the stream's
  // SPS and PPS in Annex B form; `keyUnit` is the first access unit (a key
  // frame), read only for the picture size. False with `error` set when the
  // file cannot be made; the writer is then closed.
  bool Open(const std::string& path, const std::vector<uint8_t>& parameterSets,
            const uint8_t* keyUnit, size_t keyUnitSize, std::string* error);

  // Appends one access unit (Annex B) presented at `ptsMicros`. False with
  // `error` set when it cannot be written.
  bool Write(const uint8_t* unit, size_t size, uint64_t ptsMicros, bool key, std::string* error);

  // Ends the current cluster and hands everything written so far to the
  // file, so that a file cut off here still plays.
  bool Flush(std::string* error);

  // Writes the trailer (duration, index) and closes the file. False with
  // `error` set when that fails; the writer is closed either way.
  bool Close(std::string* error);

  bool open() const { return context_ != nullptr; }

 private:
  AVFormatContext* context_ = nullptr;  // owned, with its AVIOContext
  AVStream* stream_ = nullptr;          // the context's
  AVPacket* packet_ = nullptr;          // owned, reused for every Write
  bool headerWritten_ = false;
};

}  // namespace example
