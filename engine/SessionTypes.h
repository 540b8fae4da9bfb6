#pragma once
// What a broadcast session is given and what its steps report, shared by
// the session (QAVStream.h) and its encoders.

#include <cstdint>
#include <string>

#include "engine/AudioCodec.h"

namespace orbelle {

// What a failed step reports: domain "myDomain", a code (100 library set-up,
// 200 output or encoder cannot be opened, 300 stream cannot be added, 400
// connection, writing, converting or encoding) and a description.
struct StreamError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;
  // When the connection failed: which server and why, in words, for the
  // user beside the description ("127.0.0.1:1935 refused the connection:
  // is the stream server running?"); empty otherwise.
  std::string reason;
  // A frame call's failure that is the channel's connection's (the session
  // goes on encoding and the publication comes back by itself); any other
  // failure of a frame call ends the session.
  bool connection = false;
};

// Fills `error` (when given) and answers false: a step's failure.
bool failWith(StreamError* error, int code, const std::string& description);

// Whether a capture time stepped back from `last` to `now` (both in units
// of 1/`perSecond` s) by more than the clock's jitter can explain; logs why.
bool captureClockSteppedBack(const char* kind, int64_t last, int64_t now, int64_t perSecond);

// One value, so that whoever prepares a session (the capture screen, the
// encoder settings, the headless publisher) fills it once and hands it on.
struct SessionSettings {
  bool hasVideo = false;
  bool hasAudio = false;
  int32_t pFps = 0, pWidth = 0, pHeight = 0;
  int32_t videoBitrate = 0, audioBitrate = 0;  // kbit/s
  std::string cStreamName;                     // the publish address (UTF-8)
  int32_t preset = 0, tune = 0, profile = 0, level = 0, cabac = 0, deblock = 0, deblock_filter = 0,
          ref_frames = 0, keyframe_interval = 0 /* seconds */, bframes = 0, parallel = 0;
  // When set, the video bit rate follows what the publication's
  // connection carries: lowered in steps, down to a quarter of
  // videoBitrate, while packets wait for it, raised back in steps, never
  // above videoBitrate, once they flow freely. Off, it stays at the chosen
  // rate, and what the link cannot take waits in the publication's queue
  // (within its bounds).
  bool adaptiveBitrate = false;
  // Whether the picture size is the one the user chose in the capture
  // screen's list rather than the camera's own: the capture screen reads it
  // at the start to give pWidth and pHeight. The encoder scales whatever
  // size the pictures come in to pWidth x pHeight either way.
  bool sendChosenSize = false;
  // For an rtmps address: the certificate authorities (a PEM file) the
  // server's certificate must come from, as curl's --cacert; empty: the
  // system's store. The certificate and its name are checked either way.
  std::string caFile;
  AudioCodec audioCodec = AudioCodec::MP3;
};

// The sound's conversion: -1 each when released, 0 each before the first
// buffer.
struct AudioConversionState {
  int32_t sourceNumberOfChannels, sourceSampleRate, sourceSampleFormat, sourceNumberOfSamples;
  int64_t sourceChannelLayout;
  int32_t destinationNumberOfChannels, destinationSampleRate, destinationSampleFormat,
      destinationNumberOfSamples;
  int64_t destinationChannelLayout;
};

}  // namespace orbelle
