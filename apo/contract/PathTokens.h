#pragma once
// Text helpers of the route and path rules, shared by the effect and its host: UTF-8 and
// UTF-16 conversion, path joining, the path-token check and the GUID forms of endpoint ids.

#include <initializer_list>
#include <string>

namespace kavo::apo {

std::u16string utf8ToWide(const std::string& text);
std::string wideToUtf8(const char16_t* text);

// Joins non-empty parts with "/", dropping one leading separator of a later part and
// never doubling one.
std::string joinPath(std::initializer_list<std::string> parts);
// False for "", ".", "..", anything containing "..", and any of  " * / : < > ? \ |
bool isSafePathToken(const std::string& token);
// Exactly 38 characters between and including "{" and "}" (the inside is not checked).
bool isBracedGuid(const std::string& text);
// A 38-character braced text in upper case; anything else gives "".
std::string normalizeBracedGuid(const std::string& text);
// The trailing ".{GUID}" of an endpoint id, else the id unchanged.
std::string endpointGuidFromDeviceId(const std::string& id);

}  // namespace kavo::apo
