#pragma once
// Keeps the agent to one instance per user session: the first process owns the named mutex
// "Local\<key>_Mutex" and listens on a local socket named after the key.

#include "platform/NamedMutex.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace kavo::agent {

class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    explicit SingleInstanceGuard(const QString& key, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    bool isPrimary() const { return primary_; }

signals:
    void messageReceived(const QByteArray& message);

private slots:
    void onNewConnection();

private:
    QString key_;
    QLocalServer* server_ = nullptr;
    std::unique_ptr<platform::NamedMutex> mutex_;
    bool primary_ = false;
};

}  // namespace kavo::agent
