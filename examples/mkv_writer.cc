// The Matroska writer (mkv_writer.h) over libavformat's muxer.
#include "mkv_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace example {
namespace {

// av_strerror fills the buffer with a generic text even for a code it does not know, so its result
// needs no check.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The picture size that the unit's SPS and first slice give, through
// libavcodec's H.264 parser; {0, 0} when it cannot tell. Matroska wants a
// size in its track entry, the muxer itself does not need one.
void PictureSize(const uint8_t* unit, size_t size, int* width, int* height) {
  *width = *height = 0;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* codec = avcodec_alloc_context3(nullptr);
  // The parser takes an int length, hence the bound. If either allocation failed, parsing is
  // skipped, the size stays {0, 0} and the cleanup below still frees the other object.
  if (parser != nullptr && codec != nullptr && size <= INT32_MAX) {
    // The input is one whole access unit. Without this flag the parser would wait for the start of
    // the next one before reporting anything.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, codec, &out, &outSize, unit, static_cast<int>(size), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (parser->width > 0 && parser->height > 0) {
      *width = parser->width;
      *height = parser->height;
    }
  }
  avcodec_free_context(&codec);
  if (parser != nullptr) av_parser_close(parser);
}

}  // namespace

MkvWriter::~MkvWriter() {
  // A destructor has nobody to report to. Call Close first to learn whether the trailer and the
  // last bytes were written.
  std::string ignored;
  Close(&ignored);
}

bool MkvWriter::Open(const std::string& path, const std::vector<uint8_t>& parameterSets,
                     const uint8_t* keyUnit, size_t keyUnitSize, std::string* error) {
  // A writer can be reused: a file still open is finished first, and an error in doing so is
  // dropped.
  std::string ignored;
  Close(&ignored);
  int result = avformat_alloc_output_context2(&context_, nullptr, "matroska", path.c_str());
  if (result < 0 || context_ == nullptr) {
    *error = "no Matroska muxer: " + AvError(result);
    context_ = nullptr;
    return false;
  }
  packet_ = av_packet_alloc();
  stream_ = avformat_new_stream(context_, nullptr);
  if (packet_ == nullptr || stream_ == nullptr) {
    *error = "out of memory";
    // headerWritten_ is still false on every failure path of Open, so Close frees what exists
    // without attempting a trailer.
    Close(&ignored);
    return false;
  }
  AVCodecParameters* codec = stream_->codecpar;
  codec->codec_type = AVMEDIA_TYPE_VIDEO;
  codec->codec_id = AV_CODEC_ID_H264;
  PictureSize(keyUnit, keyUnitSize, &codec->width, &codec->height);
  // The stream's parameters own this buffer and avformat_free_context frees it, so it must come
  // from libavutil's allocator. The zeroed padding lets bit readers run past the end;
  // extradata_size leaves it out.
  codec->extradata =
      static_cast<uint8_t*>(av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (codec->extradata == nullptr) {
    *error = "out of memory";
    Close(&ignored);
    return false;
  }
  std::memcpy(codec->extradata, parameterSets.data(), parameterSets.size());
  codec->extradata_size = static_cast<int>(parameterSets.size());
  // Only a request: avformat_write_header may choose another time base, so Write reads it back
  // from the stream.
  stream_->time_base = AVRational{1, 1000};

  result = avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) {
    *error = "cannot create: " + AvError(result);
    Close(&ignored);
    return false;
  }
  result = avformat_write_header(context_, nullptr);
  if (result < 0) {
    *error = "cannot write the header: " + AvError(result);
    Close(&ignored);
    return false;
  }
  headerWritten_ = true;
  return true;
}

// Decoding time is set equal to presentation time, so units must arrive in presentation order.
// With a 1/1000 time base, 1234567 microseconds become 1235.
bool MkvWriter::Write(const uint8_t* unit, size_t size, uint64_t ptsMicros, bool key,
                      std::string* error) {
  if (context_ == nullptr || size > INT32_MAX) {
    *error = context_ == nullptr ? "not open" : "access unit too large";
    return false;
  }
  // The packet borrows the unit: without a buffer reference the muxer copies
  // what it keeps, and av_write_frame keeps nothing of a packet's data.
  packet_->data = const_cast<uint8_t*>(unit);
  packet_->size = static_cast<int>(size);
  packet_->stream_index = stream_->index;
  // The muxer has set the stream's time base by now (1/1000 for Matroska).
  packet_->pts = packet_->dts =
      av_rescale_q(static_cast<int64_t>(ptsMicros), AVRational{1, 1000000}, stream_->time_base);
  packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
  const int result = av_write_frame(context_, packet_);
  // Resets the packet on success and failure alike, so no pointer to the caller's unit outlives
  // this call.
  av_packet_unref(packet_);
  if (result < 0) {
    *error = "cannot write a frame: " + AvError(result);
    return false;
  }
  return true;
}

bool MkvWriter::Flush(std::string* error) {
  if (context_ == nullptr) return true;
  // A null packet makes the muxer write out the cluster it is building.
  const int result = av_write_frame(context_, nullptr);
  // avio_flush returns nothing; a failed write shows only in pb->error, which is why both are
  // checked.
  avio_flush(context_->pb);
  if (result < 0 || context_->pb->error < 0) {
    *error = "cannot write: " + AvError(result < 0 ? result : context_->pb->error);
    return false;
  }
  return true;
}

// Each step runs even after an earlier one failed, and `error` keeps the first failure. With
// nothing open it returns true, so repeated calls are harmless.
bool MkvWriter::Close(std::string* error) {
  bool ok = true;
  if (context_ != nullptr) {
    // libavformat allows a trailer only after a successful header.
    if (headerWritten_) {
      const int result = av_write_trailer(context_);
      if (result < 0) {
        *error = "cannot write the trailer: " + AvError(result);
        ok = false;
      }
    }
    if (context_->pb != nullptr) {
      if (context_->pb->error < 0 && ok) {
        *error = "cannot write: " + AvError(context_->pb->error);
        ok = false;
      }
      // Must come after the trailer, which still writes through pb, and before the context is
      // freed, which does not close pb.
      const int result = avio_closep(&context_->pb);
      if (result < 0 && ok) {
        *error = "cannot close: " + AvError(result);
        ok = false;
      }
    }
    // Frees the stream too, so stream_ is only cleared below.
    avformat_free_context(context_);
  }
  av_packet_free(&packet_);
  context_ = nullptr;
  stream_ = nullptr;
  headerWritten_ = false;
  return ok;
}

}  // namespace example
