#pragma once
// Every setting, one row each. The settings store, the encoder choices a
// session takes, the encoder settings sheet and orbelle-publish all read
// these rows, and a test holds the bundled Settings.plist to them: a new
// setting is a row here (and, for the sheet, its control in the .ui file).
//
// X(accessor, key, default text, session, control, option)
//   accessor  the store's (and the delegate's) getter: `settings.preset()`
//   key       the file's key
//   default   the text when the file has no such key
//   session   how a broadcast session takes the text (encoder_settings/):
//               Screen            not from here: the capture screen, the
//                                 sign-in or the recording reads it itself
//               Position(field)   a menu position, as it is
//               FromOne(field)    a menu position of a list starting at 1:
//                                 position + 1
//               Switch(field)     a box: 0 off, anything else on
//               CodecName(field)  a sound codec's name ("mp3", "aac")
//   control   the encoder sheet's control (its objectName), or nullptr
//   option    orbelle-publish's option and what it takes, or nullptr; the
//             option gives the session's value itself (4 reference frames,
//             not position 3)
//
// The capture screen sends the camera's own picture size unless
// `send_chosen_size` is on; orbelle-publish has --size for it.
//
// A key frame every 2 s (list position 1) is what ingest services ask for:
// a viewer who joins waits at most that long for a picture. An empty
// recording folder stands for the desktop's own, found when a broadcast
// starts, so a settings file carried to another desktop follows that one.
// The remote control is off until the user turns it on, and then listens on
// this computer alone unless the user names another address; its password
// is in the keyring. The schedule is Schedule::toText's form.
//
// clang-format off
#define ORBELLE_SETTINGS(X)                                                                                               \
  X(username,          "username",          "",    Screen,                     nullptr,            nullptr)               \
  X(password,          "password",          "",    Screen,                     nullptr,            nullptr)               \
  X(remember,          "remember",          "0",   Screen,                     nullptr,            nullptr)               \
  X(videoSource,       "videosource",       "0",   Screen,                     nullptr,            nullptr)               \
  X(videoIndex,        "videoindex",        "0",   Screen,                     nullptr,            nullptr)               \
  X(videoFps,          "videofps",          "10",  Screen,                     nullptr,            nullptr)               \
  X(videoBitrate,      "videobitrate",      "7",   Screen,                     nullptr,            nullptr)               \
  X(videoSizeIndex,    "videosizeindex",    "0",   Screen,                     nullptr,            nullptr)               \
  X(audioSource,       "audiosource",       "0",   Screen,                     nullptr,            nullptr)               \
  X(audioIndex,        "audioindex",        "0",   Screen,                     nullptr,            nullptr)               \
  X(audioBitrate,      "audiobitrate",      "10",  Screen,                     nullptr,            nullptr)               \
  X(channel_index,     "channel_index",     "0",   Screen,                     nullptr,            nullptr)               \
  X(profile,           "profile",           "2",   Position(profile),          "profilePopup",     "profile N")           \
  X(preset,            "preset",            "5",   Position(preset),           "presetPopup",      "preset N")            \
  X(tune,              "tune",              "1",   Position(tune),             "tunePopup",        "tune N")              \
  X(level,             "level",             "12",  Position(level),            "levelPopup",       "level N")             \
  X(parallel,          "parallel",          "1",   Position(parallel),         "parallelCheckbox", "parallel 0|1")        \
  X(cabac,             "cabac",             "1",   Position(cabac),            "cabacCheckbox",    "cabac 0|1")           \
  X(deblock,           "deblock",           "1",   Position(deblock),          "deblockCheckbox",  "deblock 0|1")         \
  X(deblock_filter,    "deblock_filter",    "6",   Position(deblock_filter),   "deblockPopup",     "deblock-filter N")    \
  X(ref_frames,        "ref_frames",        "3",   FromOne(ref_frames),        "refFrames_Popup",  "ref-frames N")        \
  X(keyframe_interval, "keyframe_interval", "1",   FromOne(keyframe_interval), "keyframePopup",    "keyframe-interval S") \
  X(bframes,           "bframes",           "3",   Position(bframes),          "bframesPopup",     "bframes N")           \
  X(adaptive_bitrate,  "adaptive_bitrate",  "0",   Switch(adaptiveBitrate),    "adaptiveCheckbox", "adaptive 0|1")        \
  X(audio_codec,       "audio_codec",       "mp3", CodecName(audioCodec),      "popupAudioCodec",  "audio-codec mp3|aac") \
  X(send_chosen_size,  "send_chosen_size",  "0",   Switch(sendChosenSize),     "sendChosenSizeCheckbox", nullptr)         \
  X(record,            "record",            "0",   Screen,                     nullptr,            nullptr)               \
  X(record_folder,     "record_folder",     "",    Screen,                     nullptr,            nullptr)               \
  X(destinations,      "destinations",      "[]",  Screen,                     nullptr,            nullptr)               \
  X(remote_control,    "remote_control",    "0",   Screen,                     nullptr,            nullptr)               \
  X(remote_address,    "remote_address",    "127.0.0.1", Screen,               nullptr,            nullptr)               \
  X(remote_port,       "remote_port",       "4455", Screen,                    nullptr,            nullptr)               \
  X(schedule,          "schedule",          "off", Screen,                     nullptr,            nullptr)
// clang-format on
