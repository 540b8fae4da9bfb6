/*
 * Maps a codec to its word and back; each word written here reads back as the same codec.
 */
#include "engine/AudioCodec.h"

#include <cctype>

namespace orbelle {

const char* audioCodecWord(AudioCodec codec) { return codec == AudioCodec::AAC ? "aac" : "mp3"; }

AudioCodec audioCodecFromWord(std::string_view word, AudioCodec otherwise) {
  // Without the cast, a negative char would be undefined behaviour in std::isspace.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!word.empty() && space(word.front())) word.remove_prefix(1);
  while (!word.empty() && space(word.back())) word.remove_suffix(1);
  // Only `word` is lowered, so `name` must be lower case.
  const auto is = [&](std::string_view name) {
    if (word.size() != name.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(word[i])) != name[i]) return false;
    return true;
  };
  if (is("aac")) return AudioCodec::AAC;
  if (is("mp3")) return AudioCodec::MP3;
  // An empty or all-space word ends here too.
  return otherwise;
}

}  // namespace orbelle
