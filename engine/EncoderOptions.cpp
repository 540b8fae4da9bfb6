/*
 * Turns a list position into an encoder option value through one shared bounds check, so a
 * negative or too large position gives nullopt instead of a read outside the table.
 */
#include "engine/EncoderOptions.h"

#include <iterator>

namespace orbelle::encoder_options {
namespace {

template <typename T, size_t N>
std::optional<T> at(const T (&table)[N], int position) {
  if (position < 0 || static_cast<size_t>(position) >= N) return std::nullopt;
  return table[position];
}

}  // namespace

std::optional<std::string_view> preset(int position) { return at(kPresets, position); }
std::optional<std::string_view> tune(int position) { return at(kTunes, position); }
std::optional<std::string_view> profile(int position) { return at(kProfiles, position); }
std::optional<int> level(int position) { return at(kLevels, position); }

std::optional<std::string> deblockStrength(int position) {
  if (position < 0 || position >= kDeblockStrengths) return std::nullopt;
  // Position 0 gives "-6:-6", 6 gives "0:0" and 12 gives "6:6".
  const std::string v = std::to_string(position - 6);
  return v + ":" + v;
}

}  // namespace orbelle::encoder_options
