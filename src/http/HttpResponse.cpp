/*
 * Builds the bytes of a response in memory and sends nothing itself. An error status picks a
 * reason phrase and a body; the body's size then goes into the head, so the two agree. A file's
 * content type comes from a suffix table that is filled once and then only read.
 */
#include "http/HttpResponse.h"

#include <QFileInfo>
#include <QHash>

namespace kavo::http {

namespace {

const char* reasonPhrase(Status status) {
    switch (status) {
    case Status::Ok: return "OK";
    case Status::BadRequest: return "Bad Request";
    case Status::Forbidden: return "Forbidden";
    case Status::NotFound: return "Not Found";
    case Status::MethodNotAllowed: return "Method Not Allowed";
    }
    // Reached only for a value outside the enum; the status line then ends in a blank and an empty
    // phrase.
    return "";
}

QByteArray errorBody(Status status) {
    switch (status) {
    case Status::BadRequest: return "bad request";
    case Status::Forbidden: return "forbidden";
    case Status::NotFound: return "not found";
    case Status::MethodNotAllowed: return "method not allowed";
    case Status::Ok: break;
    }
    return {};
}

}  // namespace

QByteArray responseHead(Status status, const QByteArray& contentType, qint64 contentLength) {
    QByteArray head;
    head += "HTTP/1.1 " + QByteArray::number(int(status)) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Connection: close\r\n";
    head += "Cache-Control: no-cache\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    head += "\r\n";
    return head;
}

QByteArray errorResponse(Status status, bool headOnly) {
    const QByteArray body = errorBody(status);
    // The length counts the body even when headOnly drops it: a HEAD answered 404 still says
    // "Content-Length: 9" for "not found".
    QByteArray response = responseHead(status, "text/plain; charset=utf-8", body.size());
    if (!headOnly) response += body;
    return response;
}

QByteArray contentTypeForFile(const QString& fileName) {
    static const QHash<QString, QByteArray> types = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"map", "application/json; charset=utf-8"},
        {"wav", "audio/wav"},
    };
    // The keys must stay in lower case to be found: "app.min.JS" looks up "js". A name without a
    // dot has an empty suffix and gets the default type.
    return types.value(QFileInfo(fileName).suffix().toLower(), "application/octet-stream");
}

}  // namespace kavo::http
