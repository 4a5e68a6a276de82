#include "PageBridge.h"

#include <QFile>

// The library's resources stay in the program only when something names them.
static void initShellResources() {
    Q_INIT_RESOURCE(shell);
}

namespace kavo::shell {

namespace {

// What the page hears when no handler takes its request, as with a router that has none.
constexpr int kUnhandledCode = -1;
constexpr const char* kUnhandledMessage = "The query has been canceled";

QString resourceText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

PageBridge::PageBridge(Handler handler, std::function<void()> beginMove, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), beginMove_(std::move(beginMove)) {}

QVariantMap PageBridge::query(const QString& request) {
    QueryReply reply = handler_(request);
    if (!reply.handled) reply = {true, false, {}, kUnhandledCode, kUnhandledMessage};
    if (reply.ok) return {{"ok", true}, {"response", reply.response}};
    return {{"ok", false}, {"code", reply.code}, {"message", reply.message}};
}

void PageBridge::beginWindowMove() {
    beginMove_();
}

QString PageBridge::pageScript() {
    initShellResources();
    return resourceText(":/qtwebchannel/qwebchannel.js") + "\n" + resourceText(":/shell/cef-query.js");
}

}  // namespace kavo::shell
