#pragma once
// The traces an updater run leaves: the plan reports of --check and of an apply's start, the
// status file log/updater-status.json, the upgrade result that KavoAgent reads after its restart,
// and the clean-up of the updater workspace after a successful apply.

#include "updater/UpdateManifest.h"
#include "updater/UpdatePlan.h"
#include "updater/VersionState.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTextStream>

namespace kavo::updaterapp {

QString updaterLogPath(const QString& dir);     // dir/log/updater.log
QString updaterStatusPath(const QString& dir);  // dir/log/updater-status.json
QString scriptLogDir(const QString& dir);       // dir/log/updater-scripts
QString upgradeResultPath();                    // <updater root>/upgrade-result.json

QJsonObject componentToJson(const updater::ComponentSpec& component);
QJsonArray componentListToJson(const QList<updater::ComponentSpec>& list);

void printPlanSection(QTextStream& stream, const QString& label, const QList<updater::ComponentSpec>& list);
void printTextPlanReport(QTextStream& stream, const updater::Manifest& manifest, const updater::VersionState& state,
                         const updater::UpdatePlan& plan);
// One compact line with the keys in alphabetical order.
QByteArray buildCheckReportJson(const updater::Manifest& manifest, const updater::VersionState& state,
                                const updater::UpdatePlan& plan);
bool planHasUpdate(const updater::UpdatePlan& plan);

struct StatusFields {
    QString status;
    QString stage;
    QString detail;
    int exitCode = 0;
};

// Replaces the status file whole (a reader never sees half a file); a failure is logged and
// answered false.
bool writeUpdaterStatusFile(const QString& installDir, const QString& manifestSource, const updater::Manifest& manifest,
                            const updater::VersionState& state, const updater::UpdatePlan& plan,
                            const StatusFields& fields);
// Replaces upgrade-result.json whole; a failure is logged and answered false.
bool writeUpgradeResult(const QString& from, const QString& to);

// Removes everything in the updater root but apply.lock, upgrade-result.json and hidden entries.
void cleanupUpdaterWorkspace();

}  // namespace kavo::updaterapp
