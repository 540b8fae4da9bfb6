#pragma once
// Where the recording of a broadcast goes: the folder the user chose, or the
// desktop's videos folder, and a file named after the channel and the start
// time. The name is one any file system takes (a FAT stick included) and
// never that of a file already there.
//
// No widgets: the capture screen asks these when a broadcast starts.

#include <QDateTime>
#include <QString>

namespace orbelle {

// The folder a "record_folder" setting stands for: the text itself (a
// relative one is taken from the home folder), or, when it is empty, the
// subfolder ORBELLE of the desktop's videos folder, looked up now.
QString recordingFolder(const QString& setting);

// Makes the folder (with its parents) and checks that a file can really be
// created, written and removed in it: permissions alone do not tell a
// read-only mount, a full disk or a root who may do anything. Empty when it
// can; otherwise the reason ("Not a directory", "you may not write in it
// (Permission denied)", "it is a system folder that takes no files" for
// /proc). May block on a disk that hangs: callers on the UI thread run it
// on a thread of their own.
QString recordingFolderProblem(const QString& folder);

// "<channel> 2026-12-17 09-30-05.mkv", or "... (2).mkv" for a `copy` past the
// first. Every character a file system refuses or a shell trips on (/ \ : *
// ? " < > |, control characters, a leading dot) becomes '_'; the channel's
// part is cut, never inside a character, so that the name stays within
// kMaxRecordingNameBytes of UTF-8. A blank channel name reads "Broadcast".
QString recordingFileName(const QString& channel, const QDateTime& start, int copy = 1);
inline constexpr int kMaxRecordingNameBytes = 120;

// The folder's path of the first of those names that is not taken; empty
// when kMaxRecordingCopies of them all are (a folder gone wrong).
QString unusedRecordingPath(const QString& folder, const QString& channel, const QDateTime& start);
inline constexpr int kMaxRecordingCopies = 999;

}  // namespace orbelle
