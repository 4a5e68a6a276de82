/*
 * Brings one component's package into its staging folder and checks its SHA-256. An http or https
 * URL is fetched through Qt first and, when that reports an error, by a curl process writing to
 * the same path; anything else is taken as a local file and copied. Downloading and verifying are
 * separate calls, and a successful download says nothing about the content, so a caller has to run
 * the hash check on the returned path before using the package. Each failure returns false and
 * puts its reason in the optional error text.
 */
#include "updater/PackageDownload.h"
#include "updater/UpdaterError.h"

#include "common/AtomicFile.h"

#include "updater/PackageApplier.h"
#include "updater/UpdaterFolders.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>

namespace kavo::updater {
namespace {

// QUrl keeps schemes in lower case, so an upper-case HTTPS matches too.
bool isNetworkUrl(const QUrl& url) { return !url.scheme().isEmpty() && url.scheme().startsWith(QLatin1String("http")); }

// A file URL becomes its local path; other text comes back unchanged, so a plain path such as
// /tmp/a.zip also works as a component URL.
QString localSourcePath(const QString& text) {
    const QUrl url(text, QUrl::TolerantMode);
    return url.isLocalFile() ? url.toLocalFile() : text;
}

}  // namespace

QString packageFileName(const ComponentSpec& component) {
    const QUrl url(component.url, QUrl::TolerantMode);
    // Decoding comes before the cut at the last slash, so an encoded %2F acts as a separator and
    // cannot end up inside the name. A path of /pkgs/core%20a.zip gives "core a.zip"; a query is
    // not part of the path.
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // The name must stay a file inside the component's staging folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return componentFolderName(component.id) + QStringLiteral(".zip");
    return name;
}

bool downloadWithCurl(const QString& url, const QString& outputPath, QString* error, const DownloadLimits& limits) {
    // A file left by an earlier attempt would otherwise satisfy the size test after a run that
    // wrote nothing.
    QFile::remove(outputPath);
    if (!QFileInfo(limits.curlProgram).isExecutable()) {
        setError(error, QStringLiteral("curl not found."));
        return false;
    }
    // Without --fail an HTTP error page would be saved as the package with exit code 0. --silent
    // with --show-error drops the progress meter but keeps the message that is read from stderr
    // below.
    QStringList args{QStringLiteral("--fail"), QStringLiteral("--location"), QStringLiteral("--silent"),
                     QStringLiteral("--show-error")};
    // As on the network road, a redirect never makes an https download less safe.
    if (QUrl(url).scheme() == QLatin1String("https")) args << QStringLiteral("--proto-redir") << QStringLiteral("=https");
    args << QStringLiteral("--output") << outputPath << url;
    QProcess curl;
    curl.setProgram(limits.curlProgram);
    curl.setArguments(args);
    curl.start();
    if (!curl.waitForStarted(limits.curlStartMs)) {
        setError(error, QStringLiteral("curl failed to start: %1").arg(limits.curlProgram));
        return false;
    }
    if (!curl.waitForFinished(limits.curlRunMs)) {
        curl.kill();
        // The wait lets the killed process end before the QProcess object goes out of scope.
        curl.waitForFinished(limits.curlKillWaitMs);
        setError(error, QStringLiteral("curl timed out."));
        return false;
    }
    const QString stderrText = QString::fromUtf8(curl.readAllStandardError()).trimmed();
    if (curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0) {
        // QFileInfo reports size 0 for a missing file, so this one test rejects both a missing and
        // an empty output.
        if (QFileInfo(outputPath).size() > 0) {
            if (error) error->clear();
            return true;
        }
        setError(error, QStringLiteral("curl completed but output file is missing: %1").arg(outputPath));
        return false;
    }
    setError(error, stderrText.isEmpty() ? QStringLiteral("curl failed with exit code %1.").arg(curl.exitCode())
                                         : QStringLiteral("curl failed: %1").arg(stderrText));
    return false;
}

bool downloadComponentPackage(const ComponentSpec& component, QString* packagePath, QString* error,
                              DownloadProgress progress, const DownloadLimits& limits) {
    if (component.url.isEmpty()) {
        setError(error, QStringLiteral("Component URL is empty: %1").arg(component.id));
        return false;
    }
    const QString folder = ensureDirectory(stagingRoot() + QLatin1Char('/') + componentFolderName(component.id));
    const QString path = folder + QLatin1Char('/') + packageFileName(component);
    // The shared successful ending of the local, network and curl roads; packagePath is written
    // nowhere else, so it keeps its old value on failure.
    const auto done = [&] {
        if (packagePath) *packagePath = path;
        if (error) error->clear();
        return true;
    };

    const QUrl url(component.url, QUrl::TolerantMode);
    if (!isNetworkUrl(url)) {
        const QString source = localSourcePath(component.url);
        if (!QFileInfo(source).isFile()) {
            setError(error, QStringLiteral("Local package does not exist: %1").arg(source));
            return false;
        }
        // QFile::copy refuses to overwrite, so a package from an earlier run has to go first.
        QFile::remove(path);
        if (!QFile::copy(source, path)) {
            setError(error, QStringLiteral("Failed to copy package from %1 to %2").arg(source, path));
            return false;
        }
        return done();
    }

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("KavoStudio-Updater/1.0"));
    request.setTransferTimeout(limits.transferTimeoutMs);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // An empty std::function would throw when called, hence the test. With the loop as context
    // object, the callback is disconnected once the loop is destroyed.
    if (progress) QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, progress);
    // If the reply has already finished, its signal will not come again and the loop would never
    // quit. User input stays queued meanwhile, so a click cannot re-enter the caller.
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);

    const QByteArray body = reply->readAll();
    const QString networkError = reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
    const int errorCode = static_cast<int>(reply->error());
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString finalUrl = reply->url().toString();
    const QString redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toString();
    reply->deleteLater();

    // Qt also reports HTTP failures such as 404 as reply errors, so their bodies are not saved as
    // packages.
    if (networkError.isEmpty()) {
        if (!writeFileAtomically(path, body)) {
            setError(error, QStringLiteral("Failed to save downloaded package: %1").arg(path));
            return false;
        }
        return done();
    }
    QString curlError;
    // Any network error leads here. Curl starts again from the component's own URL and follows
    // redirects itself.
    if (downloadWithCurl(component.url, path, &curlError, limits)) return done();
    setError(error, QStringLiteral("Download failed for %1: %2 (networkError=%3 httpStatus=%4 finalUrl=%5 redirect=%6). "
                                   "curl fallback: %7")
                        .arg(component.id, networkError)
                        .arg(errorCode)
                        .arg(httpStatus)
                        .arg(finalUrl, redirect, curlError));
    return false;
}

bool verifyPackageSha256(const QString& packagePath, const QString& expected, QString* error) {
    // toHex yields lower-case digits, so the expected text is brought to the same form.
    const QString wanted = expected.trimmed().toLower();
    if (wanted.isEmpty()) {
        setError(error, QStringLiteral("No SHA256 value in the manifest for package %1: it cannot be verified.").arg(packagePath));
        return false;
    }
    QFile file(packagePath);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("Failed to open package for verification: %1").arg(packagePath));
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The file is hashed from the device in pieces, not loaded whole; the file's own error state
    // is checked too, so that a failed read is not taken for the end of the file.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) {
        setError(error, QStringLiteral("Failed to hash package: %1").arg(packagePath));
        return false;
    }
    const QString actual = QString::fromLatin1(hash.result().toHex());
    if (actual != wanted) {
        setError(error, QStringLiteral("SHA256 mismatch for %1. expected=%2 actual=%3").arg(packagePath, wanted, actual));
        return false;
    }
    if (error) error->clear();
    return true;
}

}  // namespace kavo::updater
