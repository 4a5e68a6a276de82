// A settings document as the store and the Taluma M1 plug-in take it: read with the readers'
// bound, normalised, completed, prepared for storage, and written through a page's path. The
// input is the document; a path may follow a NUL byte (else a fixed deep profile path is used).
#include "common/JsonDepthQt.h"
#include "common/cache/JsonCacheStore.h"
#include "plugins/audio/core/AudioTalumaCore.h"
#include "plugins/audio/core/DocumentPaths.h"

#include "FuzzSupport.h"

using namespace kavo;
using namespace kavo::talumam1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input = kavo::fuzz::bytes(data, size);
    const qsizetype nul = input.lastIndexOf('\0');
    const QByteArray text = nul < 0 ? input : input.left(nul);
    const QString path = nul < 0 ? QStringLiteral("/profiles/P/EqChain/bands/01/gain") : QString::fromUtf8(input.mid(nul + 1));

    QJsonParseError error{};
    const QJsonDocument doc = kavo::parseJsonBounded(text, &error);
    if (!doc.isObject()) return 0;
    const QJsonObject object = doc.object();

    QJsonObject stored = normalizeJsonNumbers(object);
    setJsonValueByPath(stored, path, QJsonValue(object));
    compactCacheModel(stored);

    AudioTalumaCore core;
    const LogicalDevice device;
    QJsonObject normalized;
    core.normalizeCacheRoot(device, object, object, &normalized);
    QJsonObject prepared;
    core.prepareCacheForStorage(device, normalized, &prepared);
    talumam1::setValueAtPath(normalized, talumam1::expandCachePath(normalized, path), QJsonValue(object));
    talumam1::valueAtPath(prepared, path);
    core.buildStatePayload(device, normalized);
    return 0;
}
