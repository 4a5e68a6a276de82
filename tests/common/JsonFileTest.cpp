/*
 * Writes documents to a temporary folder and checks what reading and writing JSON objects reports,
 * returns and leaves on disk. The read tests prepare raw bytes with the local write() helper, and
 * the write tests compare the exact bytes through read(), so neither direction is checked only
 * against the other.
 */
#include "common/JsonFile.h"

#include "common/JsonDepth.h"

#include "DeepJson.h"
#include "FileSizeLimit.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>

using namespace kavo;

namespace {

// Uses EXPECT because GoogleTest's ASSERT macros need a void function. The file is closed when f
// is destroyed, so callers find the bytes on disk.
QString write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ReadJsonObject, SuccessOnlyForAnObject) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/doc.json";
    const struct {
        const char* bytes;  // nullptr: no file
        bool ok;
        int members;
    } cases[] = {
        {nullptr, false, 0}, {"", false, 0},         {"[]", false, 0},
        {"{", false, 0},     {"{}", true, 0},        {R"({"a": 1, "b": [2]})", true, 2},
        {"null", false, 0},  {"\xEF\xBB\xBF{}", true, 0},
    };
    for (const auto& c : cases) {
        // Removes the previous case's document, so that the null entry really tests a missing
        // file.
        QFile::remove(path);
        if (c.bytes) write(path, c.bytes);
        // Starts as the opposite of the expected answer, so a reader that never sets the flag
        // fails the case.
        bool ok = !c.ok;
        const QJsonObject obj = readJsonObject(path, &ok);
        EXPECT_EQ(ok, c.ok) << (c.bytes ? c.bytes : "(no file)");
        EXPECT_EQ(obj.size(), c.members) << (c.bytes ? c.bytes : "(no file)");
    }
    EXPECT_TRUE(readJsonObject(path).isEmpty());  // a null flag is allowed
}

// Readers of documents from outside refuse hostile nesting before Qt parses or copies it.
TEST(ReadJsonObject, RefusesNestingBeyondTheBound) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/doc.json";
    // The surrounding object adds one level: kMaxJsonDepth - 1 arrays reach the bound exactly and
    // pass, while kMaxJsonDepth arrays are one level too deep.
    for (const int levels : {kavo::kMaxJsonDepth - 1, kavo::kMaxJsonDepth, 1000}) {
        write(path, QByteArray::fromStdString(R"({"a": )" + kavo::test::nestedJsonArrays(levels) + "}"));
        bool ok = false;
        const QJsonObject obj = readJsonObject(path, &ok);
        EXPECT_EQ(ok, levels < kavo::kMaxJsonDepth) << levels;
        EXPECT_EQ(obj.size(), ok ? 1 : 0) << levels;
    }
}

TEST(WriteJsonObject, IndentedSortedWithTrailingNewline) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/doc.json";
    ASSERT_TRUE(writeJsonObject(path, QJsonObject{{"zeta", 1}, {"alpha", QJsonArray{true}}}));
    // The members were given as zeta, then alpha, and come out in key order.
    EXPECT_EQ(read(path), QByteArray("{\n    \"alpha\": [\n        true\n    ],\n    \"zeta\": 1\n}\n"));
    bool ok = false;
    EXPECT_EQ(readJsonObject(path, &ok).value("zeta").toInt(), 1);
    EXPECT_TRUE(ok);
}

TEST(WriteJsonObject, MissingFolderFailsAndCreatesNothing) {
    kavo::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str()) + "/missing";
    EXPECT_FALSE(writeJsonObject(folder + "/doc.json", QJsonObject{{"a", 1}}));
    EXPECT_FALSE(QDir(folder).exists());
}

TEST(WriteJsonObject, AFailedWriteLeavesTheOldFileIntact) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/doc.json";
    ASSERT_TRUE(writeJsonObject(path, QJsonObject{{"version", 1}}));
    const QByteArray before = read(path);

    // Declared outside the block so that the result can be checked once the limit object is gone.
    bool written = false;
    {
        kavo::test::FileSizeLimit limit(64);  // the long write comes up short
        ASSERT_TRUE(limit.active());
        written = writeJsonObject(path, QJsonObject{{"version", 2}, {"padding", QString(4096, 'x')}});
    }

    EXPECT_FALSE(written);
    EXPECT_EQ(read(path), before);
    // The name list shows that the failed write left no temporary file beside the document.
    EXPECT_EQ(QDir(QString::fromStdString(dir.str())).entryList(QDir::Files), QStringList{"doc.json"});
}

}  // namespace
