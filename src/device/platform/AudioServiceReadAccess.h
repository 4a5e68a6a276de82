#pragma once
// Whether the account the audio side runs as can read a file the agent wrote for it (and
// traverse its folder), and how to grant that. Here the audio-engine stand-in runs as the agent's
// own user, so the right is a file mode: 0644 for files and 0700 for folders, on objects the user
// owns.

#include <QString>

namespace kavo::device::platform {

// The mode bits that stand for the audio side's read right.
int audioServiceReadMode(bool folder);
// True when the object grants the right. False without `error` when it does not; false with
// `error` set when the check itself failed (the object cannot be examined or is another
// account's).
bool hasAudioServiceRead(const QString& path, bool folder, QString* error);
// Adds the mode bits; false with `error` when that failed.
bool grantAudioServiceRead(const QString& path, bool folder, QString* error);
// "errno=<n> (<text>)", or "errno=<n>" when the system has no text for it.
QString formatSystemError(int code);

}  // namespace kavo::device::platform
