#pragma once
// The response pieces the static server sends: the fixed header block, the plain-text error
// bodies and the content type by file suffix.

#include <QByteArray>
#include <QString>

namespace kavo::http {

enum class Status { Ok = 200, BadRequest = 400, Forbidden = 403, NotFound = 404, MethodNotAllowed = 405 };

// "HTTP/1.1 <code> <reason>", Connection, Cache-Control, Content-Type, Content-Length, in that
// order, each ended by CR LF, then the empty line. No other header is ever sent.
QByteArray responseHead(Status status, const QByteArray& contentType, qint64 contentLength);

// The whole error response (head and plain-text body; the head alone for HEAD requests).
QByteArray errorResponse(Status status, bool headOnly);

// Chosen by the suffix after the last dot of the file name, compared in lower case.
QByteArray contentTypeForFile(const QString& fileName);

}  // namespace kavo::http
