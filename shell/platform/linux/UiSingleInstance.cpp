// The mutex is the agent's flock lock file; the window is found by connecting to its socket
// in the private runtime folder, whose peer credentials say which user is on the other end.
#include "platform/UiSingleInstance.h"

#include "platform/NamedMutex.h"

#include "common/FolderRootsQt.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>

#include <sys/socket.h>
#include <unistd.h>

namespace kavo::shell::platform {

namespace {

constexpr const char* kName = "KavoStudioUiSingleton";
constexpr int kConnectTimeoutMs = 500;
const QByteArray kShow = "show";
const QByteArray kClose = "close";

bool peerIsThisUser(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           cred.uid == getuid();
}

QString socketPath() {
    return roots::qt::namedObjectPath(kName);
}

}  // namespace

UiSingleInstance::UiSingleInstance(QObject* parent) : QObject(parent) {}

UiSingleInstance::~UiSingleInstance() {
    if (server_) {
        server_->close();
        QLocalServer::removeServer(socketPath());
    }
}

UiSingleInstance::Claim UiSingleInstance::claim(const std::function<void(int)>& sleep) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Made anew each time, so a first start that ended meanwhile hands the role over.
        auto mutex = std::make_unique<agent::platform::NamedMutex>(QStringLiteral("Local\\%1_Mutex").arg(kName));
        if (mutex->state() == agent::platform::NamedMutex::State::Owned) {
            mutex_ = std::move(mutex);
            return Claim::First;
        }
        if (mutex->state() == agent::platform::NamedMutex::State::Unavailable) return Claim::Failed;
        QLocalSocket window;
        window.connectToServer(socketPath());
        if (window.waitForConnected(kConnectTimeoutMs) && peerIsThisUser(window)) {
            window.write(kShow);
            window.waitForBytesWritten(kConnectTimeoutMs);
            window.disconnectFromServer();
            return Claim::HandedOver;
        }
        if (attempt < kAttempts) sleep(kRetryMs);
    }
    return Claim::NoWindow;
}

bool UiSingleInstance::listen() {
    if (server_ || !mutex_) return server_ != nullptr;
    // The mutex is ours, so a socket file left behind belongs to a start that has ended.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &UiSingleInstance::onNewConnection);
    return true;
}

void UiSingleInstance::onNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        if (socket->bytesAvailable() > 0) onReadyRead(socket);
    }
}

// A request may come in pieces; anything that cannot become one of the two ends the connection.
void UiSingleInstance::onReadyRead(QLocalSocket* socket) {
    QByteArray request = socket->property("request").toByteArray() + socket->read(kClose.size() + 1);
    socket->setProperty("request", request);
    if (request == kShow || request == kClose) {
        socket->disconnectFromServer();
        if (request == kShow)
            emit showRequested();
        else
            emit closeRequested();
        return;
    }
    if (!kShow.startsWith(request) && !kClose.startsWith(request)) socket->abort();
}

}  // namespace kavo::shell::platform
