#pragma once
// A relay between web code (for example a page bridge object) and the agent: web code calls
// postMessage, the agent listens to fromWeb and answers through toWeb.

#include <QJsonObject>
#include <QObject>

namespace kavo::web {

class WebBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE void postMessage(const QJsonObject& message);

    // One line for logs: op, type, page, deviceId, endpointId, path and requestId when they
    // are non-empty texts, then always the number of members.
    static QString summarize(const QJsonObject& message);

signals:
    void toWeb(const QJsonObject& message);
    void fromWeb(const QJsonObject& message);
};

}  // namespace kavo::web
