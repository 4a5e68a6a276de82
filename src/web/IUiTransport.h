#pragma once
// The channel between the agent and the page that the device UI module programs against.

#include "web/UiFrame.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace kavo::web {

class IUiTransport : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~IUiTransport() override = default;

signals:
    void messageFromUi(const QJsonObject& message);
    void navigated(const QString& page, const QString& deviceId, bool ok);
    void uiConnected();
    void uiDisconnected();

public:
    // True while a page holds the connection (ready or not).
    virtual bool pageConnected() const = 0;

public slots:
    // Delivered at once while the page is ready, else queued until it is.
    virtual void send(const QJsonObject& message) = 0;
    // Tells the page to load `url`; messages queued for the old page are dropped.
    virtual void requestNavigate(const QString& page, const QUrl& url, const QString& deviceId) = 0;
    virtual void setUiReady(bool ready) = 0;
};

}  // namespace kavo::web
