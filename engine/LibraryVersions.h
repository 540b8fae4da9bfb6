#pragma once
// The versions of the media libraries this process runs with, read from the
// libraries themselves at run time (not the headers it was built against):
// a bug report must say what the user's machine really loaded.

#include <string>

namespace orbelle {

// "FFmpeg 5.1.6-0+deb12u1 (libavformat 59.27.100, libavcodec 59.37.100,
// libavutil 57.28.100, libswscale 6.7.100, libswresample 4.7.100)". Any
// thread.
std::string ffmpegVersionText();

// "x264 core 164 r3095 baf180e": what libx264 writes into the first picture
// it encodes, read from one small picture encoded through FFmpeg's
// "libx264" encoder; "x264: not available (REASON)" when it cannot be
// opened. Takes a few milliseconds. Any thread.
std::string x264VersionText();

}  // namespace orbelle
