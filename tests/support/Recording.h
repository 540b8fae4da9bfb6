#pragma once
// Reads an FLV or Matroska recording back with libavformat, for assertions.

#include <cstdint>
#include <string>
#include <vector>

namespace orbelle::test {

struct RecordedPacket {
  int64_t pts = 0;  // milliseconds (FLV time base)
  int64_t dts = 0;
  int64_t duration = 0;
  bool key = false;
  std::vector<uint8_t> data;
};

struct RecordedStream {
  std::string mediaType;  // "video" or "audio"
  std::string codec;      // "h264", "mp3", ...
  int width = 0, height = 0;
  // H.264: profile_idc and level_idc. AAC: the profile as FFmpeg numbers
  // it (FF_PROFILE_AAC_LOW for LC), from the AudioSpecificConfig.
  int profile = -1, level = -1;
  int sampleRate = 0, channels = 0;
  int64_t bitRate = 0;
  std::vector<RecordedPacket> packets;

  // Milliseconds from the first packet's start to the last packet's end.
  int64_t durationMs() const;
};

struct Recording {
  bool opened = false;
  std::string error;
  std::vector<RecordedStream> streams;

  const RecordedStream* find(const std::string& mediaType) const;
};

Recording readRecording(const std::string& path);

// The option string libx264 writes into its first key frame ("cabac=1 ref=4
// deblock=1:0:0 ... keyint=990 keyint_min=30 ..."); empty when none.
std::string x264OptionString(const RecordedStream& video);

}  // namespace orbelle::test
