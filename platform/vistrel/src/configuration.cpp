#include "vistrel/configuration.h"

namespace Vistrel {

namespace {

const char* type_name(const BlockConfiguration::Value& v) {
    switch (v.index()) {
        case 0:
            return "a bool";
        case 1:
            return "an int";
        case 2:
            return "a float";
        default:
            return "a string";
    }
}

[[noreturn]] void missing(const std::string& key) {
    throw ConfigurationError("missing configuration key \"" + key + "\"");
}

[[noreturn]] void mistyped(const std::string& key, const char* wanted,
                           const BlockConfiguration::Value& v) {
    throw ConfigurationError("configuration key \"" + key + "\" is " + type_name(v) + ", not " +
                             wanted);
}

template <class T>
const T* get_as(const BlockConfiguration::Value* v, const std::string& key, const char* wanted) {
    if (v == nullptr) {
        return nullptr;
    }
    if (const T* t = std::get_if<T>(v)) {
        return t;
    }
    mistyped(key, wanted, *v);
}

using Type = BlockConfiguration::KeyRead::Type;

}  // namespace

BlockConfiguration::BlockConfiguration() : log_(std::make_shared<ReadLog>()) {}

void BlockConfiguration::note(const std::string& key, KeyRead::Type type,
                              const Value* fallback) const {
    KeyRead* entry = nullptr;
    for (auto& read : log_->reads) {
        if (read.key == key) {
            entry = &read;
            break;
        }
    }
    if (entry == nullptr) {
        entry = &log_->reads.emplace_back();
        entry->key = key;
    }
    if (type == Type::any) {
        entry->probed = true;
        return;
    }
    entry->type = type;
    if (fallback != nullptr) {
        entry->fallback = *fallback;
    } else {
        entry->without_fallback = true;
    }
}

bool BlockConfiguration::was_read(const std::string& key) const {
    for (const auto& read : log_->reads) {
        if (read.key == key) {
            return true;
        }
    }
    return false;
}

const BlockConfiguration::Value* BlockConfiguration::lookup(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

const BlockConfiguration::Value* BlockConfiguration::find(const std::string& key) const {
    note(key, Type::any, nullptr);
    return lookup(key);
}

bool BlockConfiguration::has(const std::string& key) const {
    note(key, Type::any, nullptr);
    return values_.count(key) != 0;
}

void BlockConfiguration::put(const std::string& key, Value value) {
    auto [it, fresh] = values_.insert_or_assign(key, std::move(value));
    if (fresh) {
        order_.push_back(it->first);
    }
}

int BlockConfiguration::getInt(const std::string& key) const {
    note(key, Type::integer, nullptr);
    if (const int* v = get_as<int>(lookup(key), key, "an int")) {
        return *v;
    }
    missing(key);
}

int BlockConfiguration::getInt(const std::string& key, int fallback) const {
    const Value given = fallback;
    note(key, Type::integer, &given);
    const int* v = get_as<int>(lookup(key), key, "an int");
    return v != nullptr ? *v : fallback;
}

bool BlockConfiguration::getBool(const std::string& key) const {
    note(key, Type::boolean, nullptr);
    if (const bool* v = get_as<bool>(lookup(key), key, "a bool")) {
        return *v;
    }
    missing(key);
}

bool BlockConfiguration::getBool(const std::string& key, bool fallback) const {
    const Value given = fallback;
    note(key, Type::boolean, &given);
    const bool* v = get_as<bool>(lookup(key), key, "a bool");
    return v != nullptr ? *v : fallback;
}

std::string BlockConfiguration::getString(const std::string& key) const {
    note(key, Type::string, nullptr);
    if (const std::string* v = get_as<std::string>(lookup(key), key, "a string")) {
        return *v;
    }
    missing(key);
}

std::string BlockConfiguration::getString(const std::string& key,
                                          const std::string& fallback) const {
    const Value given = fallback;
    note(key, Type::string, &given);
    const std::string* v = get_as<std::string>(lookup(key), key, "a string");
    return v != nullptr ? *v : fallback;
}

namespace {
// An int is a fine float; anything else is not.
const double* as_float(const BlockConfiguration::Value* v, const std::string& key,
                       double& scratch) {
    if (v == nullptr) {
        return nullptr;
    }
    if (const double* d = std::get_if<double>(v)) {
        return d;
    }
    if (const int* i = std::get_if<int>(v)) {
        scratch = *i;
        return &scratch;
    }
    mistyped(key, "a float", *v);
}
}  // namespace

double BlockConfiguration::getFloat(const std::string& key) const {
    note(key, Type::floating, nullptr);
    double scratch = 0;
    if (const double* v = as_float(lookup(key), key, scratch)) {
        return *v;
    }
    missing(key);
}

double BlockConfiguration::getFloat(const std::string& key, double fallback) const {
    const Value given = fallback;
    note(key, Type::floating, &given);
    double scratch = 0;
    const double* v = as_float(lookup(key), key, scratch);
    return v != nullptr ? *v : fallback;
}

}  // namespace Vistrel
