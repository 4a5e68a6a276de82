#pragma once
// Shared by the fuzz targets: the bytes as Qt text, and silence for the parsers' log lines (one
// per refused input would make the run crawl).

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace kavo::fuzz {

inline QByteArray bytes(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

inline void quietQt() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

}  // namespace kavo::fuzz
