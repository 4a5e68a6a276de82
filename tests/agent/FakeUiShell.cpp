// Stands in for KavoStudio in tests: listens on its single-instance socket and exits 0 when it
// is told "close", 3 when nobody tells it within ten seconds.
#include "common/FolderRootsQt.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLocalServer server;
    const QString name = kavo::roots::qt::namedObjectPath("KavoStudioUiSingleton");
    QLocalServer::removeServer(name);
    if (!server.listen(name)) return 2;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, [socket] {
            if (socket->readAll() == "close") QCoreApplication::exit(0);
        });
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    return app.exec();
}
