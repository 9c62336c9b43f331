// snapshot: the last key frame of a recording as a PNG picture.
//
//   snapshot RECORDING OUT.png
//
// Reads any recording the FFmpeg libraries can demux (the recorder's mkv and
// h264 files among them), decodes the last key frame in it, converts the
// picture to RGB24 and writes it as OUT.png. A key packet the demuxer marks
// corrupt (a file cut off in the middle of it) does not count. Exit 0 on
// success; 1 with a message on stderr when the file cannot be read, holds no
// key frame or the picture cannot be made or written.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <string>

namespace {

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "snapshot: %s\n", message.c_str());
  return 1;
}

// What the program allocates, freed on every way out.
struct Resources {
  AVFormatContext* input = nullptr;
  AVPacket* packet = nullptr;
  AVPacket* key = nullptr;  // the last key packet read
  AVCodecContext* decoder = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* rgb = nullptr;
  SwsContext* scaler = nullptr;
  AVCodecContext* encoder = nullptr;

  ~Resources() {
    avcodec_free_context(&encoder);
    sws_freeContext(scaler);
    av_frame_free(&rgb);
    av_frame_free(&picture);
    avcodec_free_context(&decoder);
    av_packet_free(&key);
    av_packet_free(&packet);
    avformat_close_input(&input);
  }
};

// Sends the key packet alone to the decoder and takes the picture it gives:
// a key frame decodes without any other frame.
int Decode(Resources& r, const AVCodecParameters* parameters, const std::string& path) {
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return Fail(path + ": no decoder for its video");
  r.decoder = avcodec_alloc_context3(codec);
  r.picture = av_frame_alloc();
  if (r.decoder == nullptr || r.picture == nullptr) return Fail("out of memory");
  int result = avcodec_parameters_to_context(r.decoder, parameters);
  if (result >= 0) result = avcodec_open2(r.decoder, codec, nullptr);
  if (result < 0) return Fail(path + ": cannot open the decoder: " + AvError(result));
  result = avcodec_send_packet(r.decoder, r.key);
  if (result >= 0) result = avcodec_send_packet(r.decoder, nullptr);  // no more: let it out
  if (result < 0) return Fail(path + ": cannot decode the last key frame: " + AvError(result));
  result = avcodec_receive_frame(r.decoder, r.picture);
  if (result < 0) return Fail(path + ": the last key frame gave no picture: " + AvError(result));
  return 0;
}

// Converts the picture to RGB24 and encodes it as PNG into `out`.
int WritePng(Resources& r, const std::string& out) {
  const int width = r.picture->width, height = r.picture->height;
  r.rgb = av_frame_alloc();
  if (r.rgb == nullptr) return Fail("out of memory");
  r.rgb->format = AV_PIX_FMT_RGB24;
  r.rgb->width = width;
  r.rgb->height = height;
  int result = av_frame_get_buffer(r.rgb, 0);
  if (result < 0) return Fail("out of memory");
  r.scaler = sws_getContext(width, height, static_cast<AVPixelFormat>(r.picture->format), width,
                            height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (r.scaler == nullptr) return Fail("cannot convert the picture's pixel format to RGB");
  sws_scale(r.scaler, r.picture->data, r.picture->linesize, 0, height, r.rgb->data,
            r.rgb->linesize);

  const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (png == nullptr) return Fail("no PNG encoder");
  r.encoder = avcodec_alloc_context3(png);
  if (r.encoder == nullptr) return Fail("out of memory");
  r.encoder->width = width;
  r.encoder->height = height;
  r.encoder->pix_fmt = AV_PIX_FMT_RGB24;
  r.encoder->time_base = AVRational{1, 1};
  result = avcodec_open2(r.encoder, png, nullptr);
  if (result >= 0) result = avcodec_send_frame(r.encoder, r.rgb);
  if (result >= 0) result = avcodec_send_frame(r.encoder, nullptr);
  av_packet_unref(r.packet);
  if (result >= 0) result = avcodec_receive_packet(r.encoder, r.packet);
  if (result < 0) return Fail("cannot encode the PNG picture: " + AvError(result));

  FILE* file = std::fopen(out.c_str(), "wb");
  if (file == nullptr) return Fail("cannot create " + out);
  const bool written = std::fwrite(r.packet->data, r.packet->size, 1, file) == 1;
  if (std::fclose(file) != 0 || !written) return Fail("cannot write " + out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: snapshot RECORDING OUT.png\n");
    return 1;
  }
  const std::string path = argv[1], out = argv[2];
  av_log_set_level(AV_LOG_ERROR);
  Resources r;
  int result = avformat_open_input(&r.input, path.c_str(), nullptr, nullptr);
  if (result < 0) return Fail("cannot open " + path + ": " + AvError(result));
  result = avformat_find_stream_info(r.input, nullptr);
  if (result < 0) return Fail("cannot read " + path + ": " + AvError(result));
  const int video = av_find_best_stream(r.input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return Fail(path + ": no video stream");

  r.packet = av_packet_alloc();
  r.key = av_packet_alloc();
  if (r.packet == nullptr || r.key == nullptr) return Fail("out of memory");
  bool found = false;
  while ((result = av_read_frame(r.input, r.packet)) >= 0) {
    if (r.packet->stream_index == video && (r.packet->flags & AV_PKT_FLAG_KEY) &&
        !(r.packet->flags & AV_PKT_FLAG_CORRUPT)) {
      av_packet_unref(r.key);
      av_packet_move_ref(r.key, r.packet);
      found = true;
    }
    av_packet_unref(r.packet);
  }
  if (result != AVERROR_EOF && !found) return Fail("cannot read " + path + ": " + AvError(result));
  if (!found) return Fail(path + ": no key frame");

  if (const int failed = Decode(r, r.input->streams[video]->codecpar, path)) return failed;
  return WritePng(r, out);
}
