/*
 * Checks how the updater chooses its interface language and words its failure dialog. Locale names
 * are mapped on their own first; then the same fallback is seen again through detectUiLanguage,
 * which reads a shell settings document under a temporary roaming root. The system locale is asked
 * for at run time, so the expected fallback fits whatever machine runs the tests.
 */
#include "UpdaterLanguage.h"

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"

#include <gmock/gmock.h>

using namespace kavo::updaterapp;

TEST(UpdaterLanguage, LocaleNames) {
    // Letter case does not matter (ZH_cn, ES_es), a script part may stand between language and
    // territory (zh_Hant_MO), and names with no translation, such as fr_FR or C, give English.
    const std::pair<const char*, UiLanguage> cases[] = {
        {"zh_HK", UiLanguage::TraditionalChinese}, {"zh_TW", UiLanguage::TraditionalChinese},
        {"zh_Hant_MO", UiLanguage::TraditionalChinese}, {"ZH_cn", UiLanguage::SimplifiedChinese},
        {"zh_CN", UiLanguage::SimplifiedChinese},   {"es_MX", UiLanguage::Spanish},
        {"ES_es", UiLanguage::Spanish},             {"fr_FR", UiLanguage::English},
        {"C", UiLanguage::English},
    };
    for (const auto& [name, language] : cases) EXPECT_EQ(uiLanguageFromLocaleName(name), language) << name;
}

TEST(UpdaterLanguage, TheShellSettingComesBeforeTheLocale) {
    // Must exist before the first detection, because the document is looked up under its roaming
    // folder.
    kavo::test::TempRoots roots;
    const QString document = QString::fromStdString(roots.roaming().string()) + "/KavoStudio/shell/__shell__.json";
    const UiLanguage system = uiLanguageFromSystemLocale();
    EXPECT_EQ(detectUiLanguage(), system);  // no document
    // A name is trimmed and then matched. An unknown name such as Deutsch gives English, not the
    // system language; a blank name, a global that is no object, or unreadable JSON counts as no
    // setting.
    const std::pair<QByteArray, UiLanguage> cases[] = {
        {R"({"global": {"language": " Español "}})", UiLanguage::Spanish},
        {R"({"global": {"language": "简体中文"}})", UiLanguage::SimplifiedChinese},
        {R"({"global": {"language": "繁體中文"}})", UiLanguage::TraditionalChinese},
        {R"({"global": {"language": "Deutsch"}})", UiLanguage::English},
        {R"({"global": {"language": "español"}})", UiLanguage::English},  // names compare exactly
        {R"({"global": {"language": "  "}})", system},
        {R"({"global": "Español"})", system},
        {R"(not json)", system},
    };
    // The same document is overwritten on every pass, so a result cached from an earlier call
    // would fail here.
    for (const auto& [bytes, language] : cases) {
        kavo::test::writeTestFile(document, bytes);
        EXPECT_EQ(detectUiLanguage(), language) << bytes.toStdString();
    }
}

TEST(UpdaterLanguage, FailureDialogText) {
    EXPECT_EQ(failureDialogText(UiLanguage::English, false, {}), "The update could not be completed.");
    // The flag adds the line about reopening; the detail follows after a blank line, and an empty
    // one drops the whole error part.
    EXPECT_EQ(failureDialogText(UiLanguage::English, true, "Download failed for x: y"),
              "The update could not be completed.\nThe current version will be reopened.\n\nError: Download failed for x: y");
    EXPECT_EQ(failureDialogText(UiLanguage::Spanish, false, "e"), "No se pudo completar la actualización.\n\nError: e");
    EXPECT_EQ(failureDialogText(UiLanguage::SimplifiedChinese, true, "e"), "升级未能完成。\n将为你打开当前版本。\n\n错误信息：e");
    EXPECT_EQ(failureDialogText(UiLanguage::TraditionalChinese, true, {}), "升級未能完成。\n將為你打開目前版本。");
    EXPECT_EQ(failureDialogTitle(UiLanguage::TraditionalChinese), "KavoStudio 升級失敗");
    // 7 is no enumerator, so this pins English as the fallback.
    EXPECT_EQ(localizedText(static_cast<UiLanguage>(7), "en", "es", "zhs", "zht"), "en");
}
