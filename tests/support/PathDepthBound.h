#pragma once
// The depth bound every document path writer keeps: a write may nest the document as deep as its
// readers accept (kavo::kMaxJsonDepth levels) and no deeper, whether through the path's segments
// or the value written; a page's path of hundreds of thousands of segments is refused too (the
// writers recurse once a segment).

#include "common/JsonDepth.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kavo::test {

// `write(document, path, value)` returns whether it wrote.
template <typename Writer>
void expectPathDepthBound(Writer write) {
    QJsonValue nested = 7;
    for (int i = 0; i < 10; ++i) nested = QJsonArray{nested};
    const struct {
        int segments;
        QJsonValue value;
        bool ok;
    } cases[] = {
        {kMaxJsonDepth, 7, true},
        {kMaxJsonDepth + 1, 7, false},
        {kMaxJsonDepth - 10, nested, true},
        {kMaxJsonDepth - 9, nested, false},
        {200000, 7, false},
    };
    for (const auto& c : cases) {
        QJsonObject document{{"k", 1}};
        EXPECT_EQ(write(document, QString("/a").repeated(c.segments), c.value), c.ok) << c.segments;
        EXPECT_EQ(document.contains("a"), c.ok) << c.segments;
    }
}

}  // namespace kavo::test
