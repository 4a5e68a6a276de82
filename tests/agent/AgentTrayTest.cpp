/*
 * Drives the tray menu without showing it: reads the six actions by position, feeds them the texts
 * that applyTrayLanguage returns for a language, and triggers the entries to count the tray's
 * signals. A change in the menu's order breaks the indices used throughout.
 */
#include "AgentTray.h"

#include <gtest/gtest.h>

#include <QAction>

namespace {

using namespace kavo::agent;

TEST(AgentTray, MenuOrderTextsFromTheLanguageAndTheActionsSignals) {
    AgentTray tray("1.2.3");
    const QList<QAction*> actions = tray.menu().actions();
    ASSERT_EQ(actions.size(), 6);
    EXPECT_EQ(actions[0]->text(), "KavoStudio 1.2.3");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_TRUE(actions[4]->isSeparator());
    // Open, Check for updates and Quit have no text until a language is applied.
    for (int i : {2, 3, 5}) EXPECT_TRUE(actions[i]->text().isEmpty()) << i;

    tray.setTexts(applyTrayLanguage("Español"));
    EXPECT_EQ(actions[2]->text(), "Abrir KavoStudio");
    EXPECT_EQ(actions[3]->text(), "Buscar actualizaciones");
    EXPECT_EQ(actions[5]->text(), "Salir");
    tray.setTexts(applyTrayLanguage(""));
    EXPECT_EQ(actions[5]->text(), "Quit");

    int opens = 0;
    int quits = 0;
    QObject::connect(&tray, &AgentTray::openRequested, [&] { ++opens; });
    QObject::connect(&tray, &AgentTray::quitRequested, [&] { ++quits; });
    // Open and Check for updates both raise openRequested, so these two triggers make two opens
    // and no quit.
    actions[2]->trigger();
    actions[3]->trigger();
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(quits, 0);
    actions[5]->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(opens, 2);
}

}  // namespace
