#pragma once
// Reading a manifest's bytes (and its signature's) from where its source names: a fetch over the
// network with the manifest's time-outs, or a local file.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kavo::updater {

// True when the source is fetched rather than read as a file: a URL whose scheme begins with
// "http" (schemes are held in lower case).
bool isNetworkSource(const QString& source, QUrl* url = nullptr);

// GET without headers; the transfer is given up after 3 s without data and the reply aborted
// after 5 s in all. `httpsOnly` also refuses a reply whose final URL is not https. On failure
// `networkError` holds the reply's error text.
bool fetchBytes(const QUrl& url, bool httpsOnly, QByteArray* body, QString* networkError);

}  // namespace kavo::updater
