/*
 * Fetches a URL synchronously by running a local event loop until the reply finishes, and tells
 * network sources from file paths by their scheme. The guard timer ends a slow transfer by
 * aborting the reply, which emits finished and so leaves the loop by the normal path.
 */
#include "updater/ManifestFetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace kavo::updater {
namespace {
constexpr int kTransferTimeoutMs = 3000;
constexpr int kGuardTimeoutMs = 5000;
}  // namespace

bool isNetworkSource(const QString& source, QUrl* url) {
    const QUrl parsed(source, QUrl::TolerantMode);
    if (url) *url = parsed;
    return parsed.isValid() && !parsed.scheme().isEmpty() && parsed.scheme().startsWith(QLatin1String("http"));
}

bool fetchBytes(const QUrl& url, bool httpsOnly, QByteArray* body, QString* networkError) {
    // Everything lives for this call only, on the calling thread.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    // Qt's default already refuses an https URL redirected to http; say so where it matters.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = manager.get(request);

    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&guard, &QTimer::timeout, reply, [reply] {
        if (reply->isRunning()) reply->abort();
    });
    guard.start(kGuardTimeoutMs);
    // A reply that has already finished will not signal again, so entering the loop then would
    // wait for a quit that never comes. User input stays queued while it runs.
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);

    *body = reply->readAll();
    bool ok = reply->error() == QNetworkReply::NoError;
    if (!ok) {
        *networkError = reply->errorString();
    } else if (httpsOnly && reply->url().scheme() != QLatin1String("https")) {
        *networkError = QStringLiteral("redirected to a source that is not https: %1").arg(reply->url().toString());
        ok = false;
    }
    reply->deleteLater();
    // A failed transfer may have delivered part of the data; callers get an empty body instead.
    if (!ok) body->clear();
    return ok;
}

}  // namespace kavo::updater
