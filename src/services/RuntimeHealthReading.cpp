/*
 * Wraps a parsed payload in the small view that the shared read() template asks for.
 */
#include "services/RuntimeHealthReading.h"

namespace kavo::services {

namespace {

class JsonObjectView {
public:
    explicit JsonObjectView(QJsonObject object) : object_(std::move(object)) {}
    double number(QLatin1StringView key, double fallback) const { return object_.value(key).toDouble(fallback); }
    bool contains(QLatin1StringView key) const { return object_.contains(key); }
    // An absent member, or one that is not an object, becomes an empty view, so read() can go
    // deeper without checking.
    JsonObjectView object(QLatin1StringView key) const { return JsonObjectView(object_.value(key).toObject()); }
    QString text(QLatin1StringView key) const { return object_.value(key).toString(); }

private:
    QJsonObject object_;
};

}  // namespace

RuntimeHealthReading RuntimeHealthReading::fromPayload(const QJsonObject& payload) {
    return read(JsonObjectView(payload));
}

}  // namespace kavo::services
