/*
 * Decides in the constructor whether this process is the primary instance and, if it is, opens a
 * local server that passes on what other processes send as messageReceived.
 */
#include "SingleInstanceGuard.h"

#include "common/FolderRootsQt.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace kavo::agent {

SingleInstanceGuard::SingleInstanceGuard(const QString& key, QObject* parent)
    : QObject(parent), key_(key), mutex_(std::make_unique<platform::NamedMutex>("Local\\" + key + "_Mutex")) {
    if (mutex_->state() == platform::NamedMutex::State::HeldElsewhere) {
        mutex_.reset();
        return;
    }
    // Owned and Unavailable both get here: a mutex that could not be created does not keep the
    // agent from starting.
    primary_ = true;
    // The socket lives in the private runtime folder, so no other user can take its name.
    const QString serverName = roots::qt::namedObjectPath(key_);
    // A crashed run can leave its socket file behind, and listen would fail on it.
    QLocalServer::removeServer(serverName);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (server_->listen(serverName)) {
        connect(server_, &QLocalServer::newConnection, this, &SingleInstanceGuard::onNewConnection);
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (server_) {
        server_->close();
        QLocalServer::removeServer(server_->fullServerName());
    }
    // Released last, so a newcomer cannot become primary while this server is still being closed.
    mutex_.reset();
}

void SingleInstanceGuard::onNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            emit messageReceived(socket->readAll());
            socket->disconnectFromServer();
            socket->deleteLater();
        });
    }
}

}  // namespace kavo::agent
