// A request head from any local process, read and resolved as the static server does.
#include "http/HttpRequestHead.h"
#include "http/StaticHttpServer.h"

#include "FuzzSupport.h"

#include <memory>

namespace {
std::unique_ptr<kavo::http::StaticHttpServer> server;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::quietQt();
    server = std::make_unique<kavo::http::StaticHttpServer>(QStringLiteral("/nonexistent/program"));
    server->addMount(QStringLiteral("/mictest/"), QStringLiteral("/nonexistent/mictest"), QStringLiteral("token"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The connection hands over at most 16 KiB before the empty line.
    if (size > std::size_t(kavo::http::HttpConnection::kMaxHeadBytes)) return 0;
    const auto head = kavo::http::parseRequestHead(kavo::fuzz::bytes(data, size));
    if (head) server->resolveMountedPath(head->path);
    return 0;
}
