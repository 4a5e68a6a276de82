/*
 * Picks one of four languages and builds the failure dialog's texts in it. The shell settings are
 * consulted first and the system locale only when they name no language; the result is cached for
 * the process. The overloads and functions that take a language work without that cache, while
 * showFailureDialog and the shorter localizedText go through it.
 */
#include "UpdaterLanguage.h"

#include "common/JsonFile.h"
#include "updater/UpdaterFolders.h"

#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>

namespace kavo::updaterapp {

UiLanguage uiLanguageFromLocaleName(const QString& name) {
    if (name.startsWith(QLatin1String("zh"), Qt::CaseInsensitive)) {
        // Territory or script may decide, wherever it stands in the name: zh_TW and zh_Hant_HK
        // give Traditional, zh_CN and plain zh give Simplified.
        for (const char* traditional : {"TW", "HK", "Hant"})
            if (name.contains(QLatin1String(traditional), Qt::CaseInsensitive)) return UiLanguage::TraditionalChinese;
        return UiLanguage::SimplifiedChinese;
    }
    if (name.startsWith(QLatin1String("es"), Qt::CaseInsensitive)) return UiLanguage::Spanish;
    return UiLanguage::English;
}

UiLanguage uiLanguageFromSystemLocale() {
    const QLocale locale = QLocale::system();
    QString name = locale.name();  // language and territory only
    // QLocale::name() omits the script, so a Traditional locale outside TW and HK would pass for
    // Simplified. With the suffix, zh_MO becomes zh_MO_Hant and matches.
    if (locale.script() == QLocale::TraditionalHanScript) name += QStringLiteral("_Hant");
    return uiLanguageFromLocaleName(name);
}

UiLanguage detectUiLanguage() {
    bool ok = false;
    const QJsonObject document = readJsonObject(updater::roamingRoot() + QStringLiteral("/shell/__shell__.json"), &ok);
    // An absent key or a value of another type turns into an empty string here, which leads to the
    // system locale.
    const QString language = document.value("global").toObject().value("language").toString().trimmed();
    if (language.isEmpty()) return uiLanguageFromSystemLocale();
    // Names are compared exactly, in the language's own spelling. A non-empty name that matches
    // none, such as "Deutsch", gives English and does not fall back to the system locale.
    if (language == QStringLiteral("Español")) return UiLanguage::Spanish;
    if (language == QStringLiteral("简体中文")) return UiLanguage::SimplifiedChinese;
    if (language == QStringLiteral("繁體中文")) return UiLanguage::TraditionalChinese;
    return UiLanguage::English;
}

UiLanguage processUiLanguage() {
    // Later changes to the settings file have no effect on a running updater, which keeps its
    // texts in one language.
    static const UiLanguage language = detectUiLanguage();
    return language;
}

QString localizedText(UiLanguage language, const QString& english, const QString& spanish,
                      const QString& simplifiedChinese, const QString& traditionalChinese) {
    // All four texts are built by the caller before one is chosen, so arguments should be cheap
    // and free of side effects.
    switch (language) {
    case UiLanguage::Spanish: return spanish;
    case UiLanguage::SimplifiedChinese: return simplifiedChinese;
    case UiLanguage::TraditionalChinese: return traditionalChinese;
    default: return english;
    }
}

QString localizedText(const QString& english, const QString& spanish, const QString& simplifiedChinese,
                      const QString& traditionalChinese) {
    return localizedText(processUiLanguage(), english, spanish, simplifiedChinese, traditionalChinese);
}

QString failureDialogTitle(UiLanguage language) {
    return localizedText(language, QStringLiteral("KavoStudio update failed"), QStringLiteral("Error al actualizar KavoStudio"),
                         QStringLiteral("KavoStudio 升级失败"), QStringLiteral("KavoStudio 升級失敗"));
}

// Optional parts are appended in order. In English with restartApp and the error "disk full", the
// result is the first sentence, a line break, the reopening sentence, a blank line and "Error:
// disk full".
QString failureDialogText(UiLanguage language, bool restartApp, const QString& lastError) {
    QString text = localizedText(language, QStringLiteral("The update could not be completed."),
                                 QStringLiteral("No se pudo completar la actualización."), QStringLiteral("升级未能完成。"),
                                 QStringLiteral("升級未能完成。"));
    if (restartApp)
        text += QLatin1Char('\n') + localizedText(language, QStringLiteral("The current version will be reopened."),
                                                  QStringLiteral("Se volverá a abrir la versión actual."),
                                                  QStringLiteral("将为你打开当前版本。"), QStringLiteral("將為你打開目前版本。"));
    // The error is inserted after the translation is chosen, so each translation must keep its %1.
    // The error itself stays untranslated.
    if (!lastError.isEmpty())
        text += QStringLiteral("\n\n") + localizedText(language, QStringLiteral("Error: %1"), QStringLiteral("Error: %1"),
                                                       QStringLiteral("错误信息：%1"), QStringLiteral("錯誤訊息：%1"))
                                              .arg(lastError);
    return text;
}

bool canShowDialogs() { return QGuiApplication::platformName() != QLatin1String("offscreen"); }

// Blocks until the user closes the box and does not call canShowDialogs itself, so the caller must
// check that first. As a widget, it must run on the GUI thread.
void showFailureDialog(bool restartApp, const QString& lastError) {
    const UiLanguage language = processUiLanguage();
    QMessageBox::critical(nullptr, failureDialogTitle(language), failureDialogText(language, restartApp, lastError),
                          QMessageBox::Ok);
}

}  // namespace kavo::updaterapp
