#pragma once
// Fetching a component's package into the staging folder (over the network, with curl as the
// fallback, or from a local file) and checking it against the manifest's SHA-256.

#include "updater/UpdateManifest.h"

#include <QString>

#include <functional>

namespace kavo::updater {

using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

struct DownloadLimits {
    int transferTimeoutMs = 30000;  // the network road gives up after this long without data
    QString curlProgram = QStringLiteral("/usr/bin/curl");  // by absolute path, never through PATH
    int curlStartMs = 5000;
    int curlRunMs = 120000;
    int curlKillWaitMs = 2000;
};

// The last element of the URL's decoded path, or "<folder name>.zip" when that is empty or
// would name a folder ("." or "..").
QString packageFileName(const ComponentSpec& component);

// True when the package is at staging/<folder name>/<package file name> (`packagePath`).
bool downloadComponentPackage(const ComponentSpec& component, QString* packagePath = nullptr,
                              QString* error = nullptr, DownloadProgress progress = {},
                              const DownloadLimits& limits = {});
bool downloadWithCurl(const QString& url, const QString& outputPath, QString* error = nullptr,
                      const DownloadLimits& limits = {});
// The expected text is trimmed and compared without regard to case; an empty one fails.
bool verifyPackageSha256(const QString& packagePath, const QString& expected, QString* error = nullptr);

}  // namespace kavo::updater
