// Saving a device document in the profile tree: one changed value, and an unchanged document.
#include "common/cache/JsonCacheStore.h"

#include <benchmark/benchmark.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

#include <sys/stat.h>

using namespace kavo;

namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// The values step by 0.125 from `base`, so `module(6, 3)` gives p0 = 3 up to p5 = 3.625. These are
// exact in binary, so they carry no rounding error.
QJsonObject module(int params, double base) {
    QJsonObject m{{"enabled", true}};
    for (int i = 0; i < params; ++i) m.insert(QStringLiteral("p%1").arg(i), base + i * 0.125);
    return m;
}

// A device document the size users reach: each profile with ten processors and its EQ profiles,
// each EQ profile with ten bands.
QJsonObject document(int profileCount, int eqPerProfile) {
    QJsonObject profiles;
    QJsonArray order;
    for (int p = 0; p < profileCount; ++p) {
        QJsonObject eqs;
        for (int e = 0; e < eqPerProfile; ++e) {
            QJsonArray bands;
            // The centre frequency doubles per band, from 31.25 at b = 0 to 16000 at b = 9, while
            // the gain climbs from -2 to 2.5.
            for (int b = 0; b < 10; ++b) bands.append(QJsonObject{{"freq", 31.25 * (1 << b)}, {"gain", b * 0.5 - 2}, {"q", 0.707}, {"type", "peak"}});
            const QString id = newId();
            eqs.insert(id, QJsonObject{{"id", id}, {"name", QStringLiteral("EQ %1").arg(e)}, {"bands", bands}});
        }
        QJsonObject profile{{"name", QStringLiteral("Profile %1").arg(p)}, {"isPreset", 0},
                            {"EqChain", QJsonObject{{"enabled", true}, {"eqProfiles", eqs}}}};
        for (const char* name : {"DePopper", "Denoise", "DeEsser", "Gate", "AutoGain", "Compressor", "ReverbCompressor", "Reverb", "Limiter"}) {
            profile.insert(QLatin1String(name), module(6, p));
        }
        const QString id = newId();
        profiles.insert(id, profile);
        // QJsonObject sorts its keys, so the order in which the random ids were created survives
        // only in this array. The first entry becomes the active profile, which needs
        // `profileCount` to be at least 1.
        order.append(id);
    }
    return {{"version", "1.0"}, {"schemaVersion", 2}, {"rev", 1}, {"activeProfile", order.at(0)}, {"profileOrder", order}, {"profiles", profiles}};
}

struct TreeFixture {
    explicit TreeFixture(int profiles, int eqs) {
        folder = dir.path();
        path = folder + "/state.json";
        doc = document(profiles, eqs);
        store.ensureLoaded("dev", path, doc, "1.0");
        store.savePreparedRoot("dev", doc, "", true);
        // Continue from the document the store now holds, so that the timed saves start from its
        // state and not from the one built here.
        doc = store.root("dev");
    }
    // The newest modification time of any file of the tree.
    qint64 newestChange() const {
        // Stays 0 for a tree without files; a file that cannot be stat'ed is passed over.
        qint64 newest = 0;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat st {};
            if (::stat(QFile::encodeName(it.next()).constData(), &st) == 0) {
                newest = std::max<qint64>(newest, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
            }
        }
        return newest;
    }

    // Declared before `store`, so it is destroyed after it and the folder outlives the store.
    QTemporaryDir dir;  // removed with the fixture
    QString folder, path;
    QJsonObject doc;
    JsonCacheStore store;
};

void saveChanged(benchmark::State& state) {
    // The handler is process-wide and stays installed; it keeps Qt's log output out of the
    // timings.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    TreeFixture tree(int(state.range(0)), int(state.range(1)));
    const QStringList ids = tree.doc["profiles"].toObject().keys();
    int n = 0;
    for (auto _ : state) {
        // One value of one profile, as a slider move on the device page changes it.
        QJsonObject profiles = tree.doc["profiles"].toObject();
        // Successive saves go round the profiles, so each one touches a different profile from the
        // save before.
        const QString id = ids.at(n % ids.size());
        QJsonObject profile = profiles[id].toObject();
        QJsonObject gate = profile["Gate"].toObject();
        // Runs from -60 to -20.1 and then repeats. With 20 profiles, the first one gets -60, -58,
        // -56 and so on, so every visit really changes the value.
        gate["p0"] = -60.0 + (n++ % 400) * 0.1;
        // QJsonObject copies are independent values, so the change must be put back level by level
        // to reach `tree.doc`.
        profile["Gate"] = gate;
        profiles[id] = profile;
        tree.doc["profiles"] = profiles;
        if (!tree.store.savePreparedRoot("dev", tree.doc, "", true)) state.SkipWithError("save failed");
    }
}
BENCHMARK(saveChanged)->Args({20, 1})->Args({20, 20})->Unit(benchmark::kMillisecond);

void saveUnchanged(benchmark::State& state) {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    TreeFixture tree(int(state.range(0)), int(state.range(1)));
    // Taken after the fixture's own save, so only writes made by the loop can move it.
    const qint64 before = tree.newestChange();
    for (auto _ : state) {
        if (!tree.store.savePreparedRoot("dev", tree.doc, "", true)) state.SkipWithError("save failed");
    }
    // A flag, not a count: 1 means that the newest modification time moved.
    state.counters["filesWritten"] = tree.newestChange() == before ? 0 : 1;
}
// Both runs have 20 profiles; the second holds 400 EQ profiles in place of 20.
BENCHMARK(saveUnchanged)->Args({20, 1})->Args({20, 20})->Unit(benchmark::kMillisecond);

}  // namespace
