#pragma once
// How the sound is encoded, and the word each codec is kept under in the
// settings, the destinations' list and orbelle-publish's options.

#include <cstdint>
#include <string_view>

namespace orbelle {

// MP3 (LAME) or AAC-LC (FFmpeg's own encoder), both mono at 44100 Hz.
enum class AudioCodec : int32_t { MP3 = 0, AAC = 1 };

// "aac" or "mp3".
const char* audioCodecWord(AudioCodec codec);

// The codec a word names, in any case and with spaces around it ("aac",
// "MP3 "); `otherwise` for any other word. The channel's setting falls back
// to MP3, a destination's to AAC-LC, each its own default.
AudioCodec audioCodecFromWord(std::string_view word, AudioCodec otherwise);

}  // namespace orbelle
