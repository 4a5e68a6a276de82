/*
 * Outgoing calls are appended to public lists in call order, and nothing is answered by itself. A
 * navigation stays unconfirmed until the test calls confirm, and fromPage injects a page message;
 * both emit inherited signals, so directly connected slots run before they return.
 */
#pragma once
// A page channel that records what the agent sends and lets the test play the page.

#include "web/IUiTransport.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace kavo::test {

class FakeTransport : public web::IUiTransport {
public:
    struct Navigation {
        QString page;
        QUrl url;
        QString deviceId;
    };

    bool pageConnected() const override { return page; }
    void send(const QJsonObject& message) override { sent.append(message); }
    // The parameter hides the field of the same name, so a request leaves the connected flag
    // alone.
    void requestNavigate(const QString& page, const QUrl& url, const QString& deviceId) override {
        navigations.append({page, url, deviceId});
    }
    void setUiReady(bool ready) override { readyCalls.append(ready); }

    // The page's side.
    void fromPage(const QJsonObject& message) { emit messageFromUi(message); }
    void confirm(const QString& page, const QString& deviceId, bool ok = true) { emit navigated(page, deviceId, ok); }

    QStringList pages() const {
        QStringList names;
        for (const Navigation& n : navigations) names << n.page;
        return names;
    }
    QList<QJsonObject> sentWithOp(const QString& op) const {
        QList<QJsonObject> found;
        for (const QJsonObject& m : sent)
            if (m.value("op").toString() == op) found << m;
        return found;
    }
    // Forgets the recordings but keeps the connected flag as the test set it.
    void clear() {
        sent.clear();
        navigations.clear();
        readyCalls.clear();
    }

    QList<QJsonObject> sent;
    QList<Navigation> navigations;
    QList<bool> readyCalls;
    bool page = true;
};

}  // namespace kavo::test
