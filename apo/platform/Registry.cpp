/*
 * Keeps a registry tree in memory, reads and writes it as JSON, and applies registration scripts
 * to it. Paths are split at backslashes and walked from the root, with names compared without
 * regard to case. Edits change only the tree, so a caller must use save to keep them. A script has
 * its %NAME% markers replaced, is split into tokens and is then run by ScriptRunner, which edits
 * the tree as it reads. Edits made before a syntax error therefore remain in the tree.
 */
#include "apo/platform/Registry.h"

#include "common/FolderRoots.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kavo::com {

// Children are held by shared_ptr, so a Key stays at its address when the vector around it grows.
// The value with the empty name is the key's default value.
struct RegistryFile::Key {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::shared_ptr<Key>> children;
};

namespace {

using Key = RegistryFile::Key;

bool sameName(const std::string& a, const std::string& b) {
    // The parameters are unsigned char because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::vector<std::string> splitKey(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

Key* child(Key& key, const std::string& name) {
    for (auto& c : key.children)
        if (sameName(c->name, name)) return c.get();
    return nullptr;
}

// An empty path returns the starting key itself; a missing level gives null.
Key* find(Key* key, const std::string& path) {
    for (const auto& part : splitKey(path)) {
        if (!key) return nullptr;
        key = child(*key, part);
    }
    return key;
}

// Levels that exist keep their spelling, and missing ones take the spelling in the path.
Key& create(Key& root, const std::string& path) {
    Key* key = &root;
    for (const auto& part : splitKey(path)) {
        Key* next = child(*key, part);
        if (!next) {
            key->children.push_back(std::make_shared<Key>(Key{part, {}, {}}));
            next = key->children.back().get();
        }
        key = next;
    }
    return *key;
}

nlohmann::json toJson(const Key& key) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [name, value] : key.values) values[name] = value;
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& c : key.children) keys[c->name] = toJson(*c);
    // nlohmann reads a list of pairs that each start with a string as an object, so this gives two
    // members and not nested arrays.
    return {{"values", values}, {"keys", keys}};
}

// Members of the wrong type are skipped rather than treated as errors.
void fromJson(const nlohmann::json& j, Key& key) {
    if (!j.is_object()) return;
    if (auto v = j.find("values"); v != j.end() && v->is_object())
        for (const auto& [name, value] : v->items())
            if (value.is_string()) key.values.emplace_back(name, value.get<std::string>());
    if (auto k = j.find("keys"); k != j.end() && k->is_object())
        for (const auto& [name, sub] : k->items()) {
            auto c = std::make_shared<Key>(Key{name, {}, {}});
            fromJson(sub, *c);
            key.children.push_back(std::move(c));
        }
}

}  // namespace

// Starts with an empty tree; the file is not read until load is called.
RegistryFile::RegistryFile(std::filesystem::path file) : file_(std::move(file)), root_(std::make_shared<Key>()) {}

std::filesystem::path RegistryFile::classesRootPath() {
    return roots::programDataProductDir() / "registry" / "HKEY_CLASSES_ROOT.json";
}

// A missing key and a missing value look the same to the caller; keyExists tells them apart.
std::optional<std::string> RegistryFile::value(const std::string& key, const std::string& name) const {
    const Key* k = find(root_.get(), key);
    if (!k) return std::nullopt;
    for (const auto& [n, v] : k->values)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

bool RegistryFile::keyExists(const std::string& key) const { return find(root_.get(), key) != nullptr; }

void RegistryFile::createKey(const std::string& key) { create(*root_, key); }

void RegistryFile::setValue(const std::string& key, const std::string& name, const std::string& value) {
    Key& k = create(*root_, key);
    for (auto& [n, v] : k.values)
        if (sameName(n, name)) {
            // The value is replaced in place and its name keeps the first spelling.
            v = value;
            return;
        }
    k.values.emplace_back(name, value);
}

void RegistryFile::deleteValue(const std::string& key, const std::string& name) {
    if (Key* k = find(root_.get(), key))
        std::erase_if(k->values, [&](const auto& entry) { return sameName(entry.first, name); });
}

void RegistryFile::deleteKey(const std::string& key) {
    auto parts = splitKey(key);
    // An empty path names the root, which is not deleted.
    if (parts.empty()) return;
    const std::string last = parts.back();
    parts.pop_back();
    Key* parent = root_.get();
    for (const auto& part : parts) {
        parent = child(*parent, part);
        if (!parent) return;
    }
    // Dropping the child takes its whole subtree of values and keys with it.
    std::erase_if(parent->children, [&](const auto& c) { return sameName(c->name, last); });
}

bool RegistryFile::load() {
    // The old tree is dropped first, so after a false return the registry is empty, not unchanged.
    root_ = std::make_shared<Key>();
    std::ifstream in(file_, std::ios::binary);
    // A file that cannot be opened counts as an empty registry, as on a first run.
    if (!in) return true;
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off, so bad text comes back as a discarded value.
    const auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    fromJson(j, *root_);
    return true;
}

bool RegistryFile::save() const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // The temporary file sits beside the target, so the rename stays on one file system and
    // readers do not see a half-written file. The process id keeps two processes from sharing one
    // temporary name.
    const auto temp = file_.string() + ".tmp" + std::to_string(getpid());
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << toJson(*root_).dump(2) << '\n';
        if (!out.flush()) return false;
    }
    std::filesystem::rename(temp, file_, ec);
    if (ec) std::filesystem::remove(temp, ec);
    return !ec;
}

// ---- the registrar

namespace {

struct Token {
    std::string text;
    // Keeps a quoted '}' or 'val' a plain name; only unquoted tokens act as syntax.
    bool quoted = false;
};

// A token is a quoted string or a run of characters up to the next white space. Braces and = must
// therefore stand apart: key = s 'x' gives four tokens, while key= is a single word.
bool tokenize(const std::string& script, std::vector<Token>& out, std::string& error) {
    for (std::size_t i = 0; i < script.size();) {
        const unsigned char c = script[i];
        if (std::isspace(c)) {
            ++i;
        } else if (c == '\'') {
            std::string text;
            ++i;
            for (;;) {
                if (i >= script.size()) {
                    error = "unterminated string";
                    return false;
                }
                if (script[i] == '\'') {
                    // 'it''s' becomes it's, while a lone '' pair is an empty string.
                    if (i + 1 < script.size() && script[i + 1] == '\'') {  // '' stands for one quote
                        text += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += script[i++];
            }
            out.push_back({text, true});
        } else {
            std::size_t end = i;
            while (end < script.size() && !std::isspace(static_cast<unsigned char>(script[end]))) ++end;
            out.push_back({script.substr(i, end - i), false});
            i = end;
        }
    }
    return true;
}

// Recursive descent over the tokens, with pos_ as the shared cursor. Registering and unregistering
// walk the script the same way and differ only in the edits they make.
class ScriptRunner {
public:
    ScriptRunner(RegistryFile& registry, std::vector<Token> tokens, bool registering)
        : registry_(registry), tokens_(std::move(tokens)), registering_(registering) {}

    bool run(std::string& error) {
        while (pos_ < tokens_.size()) {
            const std::string root = next().text;
            if (!sameName(root, "HKCR") && !sameName(root, "HKEY_CLASSES_ROOT")) return fail(error, "unsupported root " + root);
            if (!expect("{")) return fail(error, "expected { after root");
            // The root name is left out of the paths, because the registry's own root key stands
            // for it.
            if (!block("", error)) return false;
        }
        return true;
    }

private:
    // Does no bounds check, so callers test atEnd first.
    const Token& next() { return tokens_[pos_++]; }
    bool atEnd() const { return pos_ >= tokens_.size(); }
    bool peekIs(const char* text) const { return !atEnd() && !tokens_[pos_].quoted && tokens_[pos_].text == text; }
    bool expect(const char* text) {
        if (!peekIs(text)) return false;
        ++pos_;
        return true;
    }
    static bool fail(std::string& error, std::string message) {
        error = std::move(message);
        return false;
    }
    bool stringValue(std::string& value, std::string& error) {
        if (!expect("=")) return fail(error, "expected =");
        if (atEnd() || next().text != "s") return fail(error, "only string values (s) are supported");
        if (atEnd()) return fail(error, "missing value");
        value = next().text;
        return true;
    }

    // The entries of one key's block, up to its closing brace.
    bool block(const std::string& parent, std::string& error) {
        for (;;) {
            if (atEnd()) return fail(error, "missing }");
            if (expect("}")) return true;
            Token t = next();
            if (!t.quoted && sameName(t.text, "val")) {
                if (atEnd()) return fail(error, "missing value name");
                const std::string name = next().text;
                std::string value;
                // The value is parsed even when unregistering, to move the cursor past it.
                if (!stringValue(value, error)) return false;
                if (registering_) registry_.setValue(parent, name, value);
                else registry_.deleteValue(parent, name);
                continue;
            }
            enum { Plain, NoRemove, ForceRemove, Delete } flag = Plain;
            if (!t.quoted && sameName(t.text, "NoRemove")) flag = NoRemove;
            else if (!t.quoted && sameName(t.text, "ForceRemove")) flag = ForceRemove;
            else if (!t.quoted && sameName(t.text, "Delete")) flag = Delete;
            if (flag != Plain) {
                if (atEnd()) return fail(error, "missing key name");
                t = next();
            }
            // Under CLSID, the token {X} gives CLSID\{X}; a top-level key gets no leading
            // backslash.
            const std::string key = parent.empty() ? t.text : parent + "\\" + t.text;
            std::optional<std::string> defaultValue;
            if (peekIs("=")) {
                std::string value;
                if (!stringValue(value, error)) return false;
                defaultValue = value;
            }
            if (registering_) {
                if (flag == Delete) {
                    registry_.deleteKey(key);
                } else {
                    // Clears out whatever an earlier registration left below the key before it is
                    // created again.
                    if (flag == ForceRemove) registry_.deleteKey(key);
                    registry_.createKey(key);
                    // The empty name addresses the key's default value.
                    if (defaultValue) registry_.setValue(key, "", *defaultValue);
                }
            }
            // The block must run after the key is created when registering, and before it is
            // deleted when unregistering; otherwise its edits would meet the wrong state.
            if (expect("{") && !block(key, error)) return false;
            // NoRemove spares only the key itself, since its block has already been walked. With
            // NoRemove CLSID { {X} }, unregistering deletes CLSID\{X} and keeps CLSID. An
            // unflagged key goes with its whole subtree, including keys the script does not
            // mention.
            if (!registering_ && flag != NoRemove && flag != Delete) registry_.deleteKey(key);
        }
    }

    RegistryFile& registry_;
    std::vector<Token> tokens_;
    bool registering_;
    std::size_t pos_ = 0;
};

}  // namespace

bool applyRegistrationScript(RegistryFile& registry, const std::string& script,
                             const std::map<std::string, std::string>& replacements, bool registering,
                             std::string* error) {
    std::string text = script;
    // Replacement happens before tokenizing, so a value placed inside a quoted string needs its
    // single quotes already doubled.
    for (const auto& [name, value] : replacements) {
        const std::string marker = "%" + name + "%";
        // The search resumes after the inserted text, so a value that contains its own marker does
        // not loop forever. With a marker at 1 and a value of 4 characters, it continues at 5.
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    }
    std::vector<Token> tokens;
    std::string message;
    // The whole script is tokenized before anything runs, so an unterminated string leaves the
    // registry untouched.
    bool ok = tokenize(text, tokens, message) && ScriptRunner(registry, std::move(tokens), registering).run(message);
    if (!ok && error) *error = message;
    return ok;
}

}  // namespace kavo::com
