#pragma once
// After every write of a file meant for the audio processing object (its parameter files, the
// route file, the identity trace) the agent makes sure the audio side can read the file and its
// folder ("self-heal", logged with "[APO-ACL]"). Best effort: a failure is logged, never stops a
// write, and the next write tries again.

#include <QString>

namespace kavo::device {

// Checks the folder holding `path` ("<label>.dir") and, when it exists, the file ("<label>.file").
void healApoFileAcl(const QString& path, const QString& label);
// True when nothing exists at the path, the right is already there, or it was granted.
bool ensureLocalServiceRead(const QString& path, bool folder, const QString& scope);
// The log of one check: a failure at most once a minute per scope and path unless its reason
// changes, a repair once per scope and path in the process. `nowMs` < 0: the current time.
void logApoAclSelfHeal(const QString& scope, const QString& path, bool succeeded, bool changed,
                       const QString& error, qint64 nowMs = -1);

}  // namespace kavo::device
