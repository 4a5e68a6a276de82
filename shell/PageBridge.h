#pragma once
// The shell's object on the page's web channel ("kavoShell"): each cefQuery of the page
// arrives here as one request text and gets one reply.

#include <QObject>
#include <QVariantMap>

#include <functional>

namespace kavo::shell {

struct QueryReply {
    bool handled = false;  // false: no handler knows the request
    bool ok = false;
    QString response;      // with ok
    int code = 0;          // without ok
    QString message;
};

class PageBridge : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QueryReply(const QString& request)>;
    PageBridge(Handler handler, std::function<void()> beginMove, QObject* parent = nullptr);

    // {"ok", "response"} or {"ok": false, "code", "message"}.
    Q_INVOKABLE QVariantMap query(const QString& request);
    // The main button went down on a draggable region: the window follows the pointer.
    Q_INVOKABLE void beginWindowMove();

    // The script that gives every page window.cefQuery over the channel.
    static QString pageScript();

private:
    Handler handler_;
    std::function<void()> beginMove_;
};

}  // namespace kavo::shell
