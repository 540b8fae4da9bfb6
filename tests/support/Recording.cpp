/*
 * Turns a media file into plain structs and takes H.264 data apart for comparison. readRecording
 * copies the stream parameters first and then files each packet under its stream, so the result
 * outlives the FFmpeg context. pictureSlices and x264OptionString work on those copied bytes
 * alone, the former relying on the lengthPrefixed flag set from the codec's extradata.
 */
#include "support/Recording.h"

#include <algorithm>

#include "engine/FFmpegUtil.h"

namespace orbelle::test {

// Packets come in file order, which with B-frames is not display order, so the earliest and latest
// pts are searched for. With pts 0, 66, 33 and durations of 33 the answer is 66 + 33 - 0 = 99.
int64_t RecordedStream::durationMs() const {
  if (packets.empty()) return 0;
  int64_t first = packets.front().pts, last = packets.front().pts, lastDuration = 0;
  for (const auto& p : packets) {
    first = std::min(first, p.pts);
    if (p.pts >= last) {
      last = p.pts;
      lastDuration = p.duration;
    }
  }
  return last + lastDuration - first;
}

// Answers the first stream of that type; the pointer leads into streams and lasts no longer than
// they do.
const RecordedStream* Recording::find(const std::string& mediaType) const {
  for (const auto& s : streams)
    if (s.mediaType == mediaType) return &s;
  return nullptr;
}

Recording readRecording(const std::string& path) {
  Recording rec;
  int r = 0;
  const InputContextPtr ctx = openInput(path, &r);
  if (!ctx) {
    rec.error = avErrorText(r);
    return rec;
  }
  AVFormatContext* raw = ctx.get();
  avformat_find_stream_info(raw, nullptr);
  rec.opened = true;
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVCodecParameters* p = raw->streams[i]->codecpar;
    RecordedStream s;
    s.mediaType = av_get_media_type_string(p->codec_type) ? av_get_media_type_string(p->codec_type)
                                                          : "unknown";
    s.codec = avcodec_get_name(p->codec_id);
    s.width = p->width;
    s.height = p->height;
    s.sampleRate = p->sample_rate;
    s.channels = p->ch_layout.nb_channels;
    s.bitRate = p->bit_rate;
    // avcC: version, profile_idc, compatibility, level_idc.
    if (p->codec_id == AV_CODEC_ID_H264 && p->extradata_size >= 4 && p->extradata[0] == 1) {
      s.profile = p->extradata[1];
      s.level = p->extradata[3];
      s.lengthPrefixed = true;
    }
    // The AudioSpecificConfig starts with the audio object type (5 bits),
    // which FFmpeg's profile numbers one lower.
    if (p->codec_id == AV_CODEC_ID_AAC && p->extradata_size >= 2)
      s.profile = (p->extradata[0] >> 3) - 1;
    // One entry per FFmpeg stream, in the same order, because the packet loop uses stream_index as
    // the index here.
    rec.streams.push_back(std::move(s));
  }
  const PacketPtr packet(av_packet_alloc());
  AVPacket* pkt = packet.get();
  while (pkt && av_read_frame(raw, pkt) >= 0) {
    const AVRational tb = raw->streams[pkt->stream_index]->time_base;
    RecordedPacket p;
    // Rescaling rounds to the nearest millisecond: 3003 ticks of 1/90000 s are 33.37 ms and become
    // 33.
    p.pts = av_rescale_q(pkt->pts, tb, AVRational{1, 1000});
    p.dts = av_rescale_q(pkt->dts, tb, AVRational{1, 1000});
    p.duration = av_rescale_q(pkt->duration, tb, AVRational{1, 1000});
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    p.data.assign(pkt->data, pkt->data + pkt->size);
    rec.streams[pkt->stream_index].packets.push_back(std::move(p));
    av_packet_unref(pkt);
  }
  return rec;
}

std::vector<uint8_t> pictureSlices(const RecordedStream& video, const RecordedPacket& picture) {
  const std::vector<uint8_t>& d = picture.data;
  std::vector<std::pair<size_t, size_t>> units;  // start, end
  if (!video.lengthPrefixed) {
    size_t start = std::string::npos;
    for (size_t i = 0; i + 2 < d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
        if (start != std::string::npos) {
          // In 00 00 00 01 09 F0 00 00 00 01 65 the first unit starts at 4 and the next start code
          // is found at 7; stepping back over the zero at 6 leaves 09 F0 as the unit.
          size_t end = i;
          while (end > start && d[end - 1] == 0) --end;  // a 4-byte start code's zero
          units.emplace_back(start, end);
        }
        start = i + 3;
        i += 2;
      }
    }
    if (start != std::string::npos) units.emplace_back(start, d.size());
  } else {
    for (size_t at = 0; at + 4 <= d.size();) {
      const size_t n =
          (size_t{d[at]} << 24) | (size_t{d[at + 1]} << 16) | (size_t{d[at + 2]} << 8) | d[at + 3];
      // A length running past the data ends the walk, keeping the units found so far.
      if (at + 4 + n > d.size()) break;
      units.emplace_back(at + 4, at + 4 + n);
      at += 4 + n;
    }
  }
  std::vector<uint8_t> slices;
  for (const auto& [start, end] : units) {
    if (start >= end) continue;
    // The low five bits are the unit type: 0x65 gives 5, a key frame slice, and is kept; 0x67
    // gives 7, a parameter set, and is dropped.
    const int type = d[start] & 0x1f;
    if (type >= 1 && type <= 5) slices.insert(slices.end(), d.begin() + start, d.begin() + end);
  }
  return slices;
}

std::string x264OptionString(const RecordedStream& video) {
  for (const auto& p : video.packets) {
    const std::string bytes(p.data.begin(), p.data.end());
    const auto at = bytes.find("x264 - core");
    if (at == std::string::npos) continue;
    const auto options = bytes.find("options: ", at);
    if (options == std::string::npos) return {};
    const auto end = bytes.find('\0', options);
    // 9 is the length of "options: "; the text runs to the zero byte that ends it, or to the
    // packet's end without one.
    return bytes.substr(options + 9,
                        end == std::string::npos ? std::string::npos : end - options - 9);
  }
  return {};
}

}  // namespace orbelle::test
