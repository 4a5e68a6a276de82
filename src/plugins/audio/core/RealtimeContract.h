#pragma once
// Which changed values of a settings document may travel live to the audio processing object,
// decided from the path alone: the module table of real-time keys, the words that only the user
// interface uses, and the equaliser's band forms.

#include <QList>
#include <QString>
#include <QStringList>

namespace kavo::talumam1 {

struct RealtimeModule {
    QString name;      // as the table spells it, lower case
    QStringList keys;  // in the order the activation sync sends them
};

// The ten modules in the order of the table.
const QList<RealtimeModule>& realtimeModules();

// Keys a profile may hold that are stored in the document but never forwarded live, each
// with the reason.
struct StoredOnlyKey {
    QString module;
    QString key;
    QString reason;
};
const QList<StoredOnlyKey>& storedOnlyKeys();

bool realtimeApoKeys(const QString& module, const QString& key);
bool uiOnlyKeys(const QStringList& segments);
QStringList profileRelativeSegments(const QString& path);
bool isSupportedApoPath(const QString& path);
bool isActiveEqProfileIdPath(const QString& path);

// The band fields admitted live, in the order they are sent.
const QStringList& eqBandFields();

}  // namespace kavo::talumam1
