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
  // H.264 as FLV and Matroska carry it (each unit after its length, the
  // parameter sets apart) rather than as MPEG-TS does (start codes).
  bool lengthPrefixed = false;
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

// An H.264 picture's coded slices (NAL units 1 to 5), each without its
// start code or length, one after another: the same picture compares equal
// whether FLV carried it (lengths before each unit) or MPEG-TS (start codes,
// with an access unit delimiter and, before a key frame, the parameter sets
// added).
std::vector<uint8_t> pictureSlices(const RecordedStream& video, const RecordedPacket& picture);

// The option string libx264 writes into its first key frame ("cabac=1 ref=4
// deblock=1:0:0 ... keyint=990 keyint_min=30 ..."); empty when none.
std::string x264OptionString(const RecordedStream& video);

}  // namespace orbelle::test
