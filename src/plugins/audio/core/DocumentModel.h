#pragma once
// Small readers shared by every operation on the "Taluma M1" settings documents. Ids read from a
// document are trimmed; profile ids the plug-in makes are upper-case UUIDs without braces, and
// "__template__" is a reserved key that is never listed or chosen.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kavo::talumam1 {

// True for JSON true and for a number that is exactly the integer 1.
bool readFlag(const QJsonValue& value);
bool isTemplateProfileKey(const QString& key);
bool isNonModuleProfileKey(const QString& key);
bool isUuidId(const QString& text);
QString newUuidId();
QString newProfileId(const QJsonObject& profiles);

// Every existing profile once: first in the given order, then the rest in key order.
QJsonArray orderedProfileIds(const QJsonObject& profiles, const QJsonArray& order);
QString firstUsableProfileId(const QJsonObject& profiles, const QJsonArray& order);
QString profileDisplayName(const QJsonObject& profile, const QString& key);

}  // namespace kavo::talumam1
