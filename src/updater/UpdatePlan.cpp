/*
 * Compares a manifest with the recorded state and sorts the components that need work by install
 * strategy. The bundle versions are compared first and can end the matter; otherwise each
 * component is looked up under its aliases and compared on its own. Nothing is changed on either
 * side.
 */
#include "updater/UpdatePlan.h"

#include <QVersionNumber>

#include <algorithm>

namespace kavo::updater {

// Numeric parts are compared as numbers, so 1.10 is newer than 1.9; 1.2 counts as older than
// 1.2.0, and a suffix as in "1.2-beta" is ignored. If either text does not begin with a number,
// plain text order decides, so callers strip a leading "v" first.
int compareVersions(const QString& a, const QString& b) {
    const QVersionNumber va = QVersionNumber::fromString(a);
    const QVersionNumber vb = QVersionNumber::fromString(b);
    if (!va.isNull() && !vb.isNull()) return QVersionNumber::compare(va, vb);
    if (a == b) return 0;
    return a < b ? -1 : 1;
}

QStringList componentKeyAliases(const QString& id) {
    const QString key = id.trimmed();
    if (key.isEmpty()) return {};
    static const std::pair<const char*, const char*> kPartners[] = {
        {"KavoStudio.exe", "KavoStudio"},
        {"KavoStudio", "KavoStudio.exe"},
        {"updater.exe", "updater"},
        {"updater", "updater.exe"},
    };
    for (const auto& [name, partner] : kPartners) {
        // The name matches in any case, but the id as given is tried first.
        if (key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return {key, QString::fromLatin1(partner)};
    }
    return {key};
}

UpdatePlan buildUpdatePlan(const Manifest& manifest, const VersionState& local) {
    UpdatePlan plan;
    const QString manifestBundle = normalizeVersionText(manifest.bundleVersion);
    // An equal or newer local bundle gives an empty plan, even if a single component is behind.
    if (!local.bundleVersion.trimmed().isEmpty() && !manifestBundle.isEmpty() &&
        compareVersions(local.bundleVersion, manifestBundle) >= 0)
        return plan;

    for (const ComponentSpec& component : manifest.components) {
        const InstalledComponent* record = nullptr;
        for (const QString& key : componentKeyAliases(component.id)) {
            auto it = local.components.constFind(key);
            if (it != local.components.constEnd()) {
                record = &it.value();
                break;
            }
        }
        // With 1.9 recorded, "v1.10" is planned; an equal or older manifest version is not, so
        // nothing is downgraded.
        const bool outdated = !record || !record->installed || record->version.isEmpty() ||
                              compareVersions(record->version, normalizeVersionText(component.version)) < 0;
        if (!outdated) continue;
        if (component.installStrategy == QLatin1String("replace")) plan.replace.append(component);
        else if (component.installStrategy == QLatin1String("script")) plan.script.append(component);
        else if (component.installStrategy == QLatin1String("installer")) plan.installer.append(component);
        else plan.manual.append(component);
    }
    // The manifest's table has no order; installing and reporting in id order keeps runs alike.
    const auto byId = [](const ComponentSpec& x, const ComponentSpec& y) { return x.id < y.id; };
    for (QList<ComponentSpec>* list : {&plan.replace, &plan.script, &plan.installer, &plan.manual})
        std::sort(list->begin(), list->end(), byId);
    return plan;
}

}  // namespace kavo::updater
