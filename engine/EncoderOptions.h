#pragma once
// The H.264 encoder's option tables: a list position chosen by the user maps
// to the value libx264 receives. A position outside its table sets nothing.

#include <optional>
#include <string>
#include <string_view>

namespace orbelle::encoder_options {

inline constexpr std::string_view kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",
                                                "fast",      "medium",    "slow",     "slower",
                                                "veryslow",  "placebo"};
inline constexpr std::string_view kTunes[] = {"film",       "animation",  "grain",
                                              "stillimage", "fastdecode", "zerolatency"};
inline constexpr std::string_view kProfiles[] = {"baseline", "main", "high"};
// H.264 level times ten.
inline constexpr int kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
inline constexpr int kDeblockStrengths = 13;  // positions 0..12 give -6..6

std::optional<std::string_view> preset(int position);
std::optional<std::string_view> tune(int position);
std::optional<std::string_view> profile(int position);
std::optional<int> level(int position);
// "k-6:k-6" for position k in 0..12.
std::optional<std::string> deblockStrength(int position);

}  // namespace orbelle::encoder_options
