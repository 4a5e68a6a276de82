#pragma once
// A read-only view of one node of a parsed JSON document. Typed reads never throw: a
// missing member or one of another type gives the caller's default. A view does not own
// its node and is valid only while the document holding it is unchanged.

#include <nlohmann/json.hpp>

#include <string>

namespace kavo::apo {

class IJsonView {
public:
    virtual ~IJsonView() = default;
    virtual bool isObject() const = 0;
    virtual bool isArray() const = 0;
    virtual bool isValue() const = 0;
    virtual bool contains(const char* key) const = 0;
    // A new view of the member, owned by the caller; null when there is no such member.
    virtual IJsonView* child(const char* key) const = 0;
    virtual int getInt(const char* key, int def) const = 0;
    virtual float getFloat(const char* key, float def) const = 0;
    virtual bool getBool(const char* key, bool def) const = 0;
    virtual std::string getString(const char* key, const char* def) const = 0;
    virtual unsigned size() const = 0;
    // A new view of the element, owned by the caller; null when out of range or not an array.
    virtual IJsonView* at(unsigned index) const = 0;
};

class JsonView final : public IJsonView {
public:
    explicit JsonView(const nlohmann::json* node) : node_(node) {}

    bool isObject() const override;
    bool isArray() const override;
    bool isValue() const override;
    bool contains(const char* key) const override;
    IJsonView* child(const char* key) const override;
    // Integers and booleans give ints; floating-point members give the default.
    int getInt(const char* key, int def) const override;
    // Any number gives a float; booleans give the default.
    float getFloat(const char* key, float def) const override;
    // Booleans, and integers (non-zero is true); floating-point members give the default.
    bool getBool(const char* key, bool def) const override;
    std::string getString(const char* key, const char* def) const override;
    unsigned size() const override;
    IJsonView* at(unsigned index) const override;

private:
    const nlohmann::json* member(const char* key) const;
    const nlohmann::json* node_;
};

std::string& toLowerAscii(std::string& text);
bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b);
// The member's text when it is a string, else "".
std::string stringMember(const nlohmann::json& object, const char* key);

// Coercions of one value of a control-pipe request. Each returns false when the value
// cannot be converted, leaving `out` unspecified.
// Booleans; integers (non-zero is true); "1"/"true"/"on" and "0"/"false"/"off" in any case.
bool jsonToBool(const nlohmann::json& v, bool& out);
// Any number, or a string that starts with one; non-finite results are refused.
bool jsonToFloat(const nlohmann::json& v, float& out);
// Booleans, integers, and floating-point numbers truncated towards zero when in int range.
bool jsonToInt(const nlohmann::json& v, int& out);

}  // namespace kavo::apo
