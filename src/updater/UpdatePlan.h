#pragma once
// Which manifest components are newer than what is installed, sorted into four lists by install
// strategy.

#include "updater/UpdateManifest.h"
#include "updater/VersionState.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kavo::updater {

struct UpdatePlan {
    QList<ComponentSpec> replace;
    QList<ComponentSpec> script;
    QList<ComponentSpec> installer;
    QList<ComponentSpec> manual;  // any other strategy, the empty one included
};

// Negative when a is older than b, 0 when equal, positive when newer.
int compareVersions(const QString& a, const QString& b);
// The keys a component's installed record is looked up under, in order.
QStringList componentKeyAliases(const QString& id);
// Each list is ordered by component id. Manifest versions are compared in their normalised form,
// as the installed state stores them, so "v1.3" is recognised once 1.3 is installed.
UpdatePlan buildUpdatePlan(const Manifest& manifest, const VersionState& local);

}  // namespace kavo::updater
