#pragma once
// The updater's four user-facing languages: the one chosen in the application's shell settings,
// else the system locale's. Only the progress card and the failure dialog are translated; log,
// console and step texts stay English.

#include <QString>

namespace kavo::updaterapp {

enum class UiLanguage { English = 0, Spanish = 1, SimplifiedChinese = 2, TraditionalChinese = 3 };

// A locale name with "_" between its parts ("zh_TW", "zh_Hant_HK", "es_MX").
UiLanguage uiLanguageFromLocaleName(const QString& name);
UiLanguage uiLanguageFromSystemLocale();
// "language" of object "global" in <roaming>/shell/__shell__.json, else the system locale.
UiLanguage detectUiLanguage();
// Detected on the first call (thread-safe) and kept for the rest of the process.
UiLanguage processUiLanguage();

QString localizedText(UiLanguage language, const QString& english, const QString& spanish,
                      const QString& simplifiedChinese, const QString& traditionalChinese);
QString localizedText(const QString& english, const QString& spanish, const QString& simplifiedChinese,
                      const QString& traditionalChinese);

QString failureDialogTitle(UiLanguage language);
QString failureDialogText(UiLanguage language, bool restartApp, const QString& lastError);

// False when the session has no display to show it on (the offscreen platform): an unattended
// run never waits on a modal dialog; the status file and the exit code carry the failure.
bool canShowDialogs();
void showFailureDialog(bool restartApp, const QString& lastError);

}  // namespace kavo::updaterapp
