// Saves ever newer versions of two documents, one per layout, until it is killed. It writes one
// byte to stdout once both are loaded, so the test knows saving has begun.
#include "common/cache/JsonCacheStore.h"

#include "CacheTestSupport.h"

#include <algorithm>
#include <unistd.h>

using namespace kavo;
using namespace kavo::test::cache;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QJsonObject seed{{"version", "1.0"}, {"seed", true}};
    JsonCacheStore store;
    store.ensureLoaded("compact", folder + "/compact/state.json", seed, "1.0");
    store.ensureLoaded("tree", folder + "/tree/state.json", seed, "1.0");
    int k = std::max(store.root("compact")["k"].toInt(-1), store.root("tree")["k"].toInt(-1)) + 1;
    if (::write(STDOUT_FILENO, "r", 1) != 1) return 3;
    for (;; ++k) {
        store.savePreparedRoot("compact", crashCompactDocument(k), "", true);
        store.savePreparedRoot("tree", crashTreeDocument(k), "", true);
    }
}
