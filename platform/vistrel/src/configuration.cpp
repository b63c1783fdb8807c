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
    throw ConfigurationError("Missing configuration key '" + key + "'");
}

[[noreturn]] void mistyped(const std::string& key, const char* wanted,
                           const BlockConfiguration::Value& v) {
    throw ConfigurationError("Configuration key '" + key + "' is " + type_name(v) + ", not " +
                             wanted);
}

template <class T>
const T* get_as(const BlockConfiguration& c, const std::string& key, const char* wanted) {
    const auto* v = c.find(key);
    if (v == nullptr) {
        return nullptr;
    }
    if (const T* t = std::get_if<T>(v)) {
        return t;
    }
    mistyped(key, wanted, *v);
}

}  // namespace

const BlockConfiguration::Value* BlockConfiguration::find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::vector<std::string> BlockConfiguration::keys() const {
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [k, v] : values_) {
        out.push_back(k);
    }
    return out;
}

int BlockConfiguration::getInt(const std::string& key) const {
    if (const int* v = get_as<int>(*this, key, "an int")) {
        return *v;
    }
    missing(key);
}

int BlockConfiguration::getInt(const std::string& key, int fallback) const {
    const int* v = get_as<int>(*this, key, "an int");
    return v != nullptr ? *v : fallback;
}

bool BlockConfiguration::getBool(const std::string& key) const {
    if (const bool* v = get_as<bool>(*this, key, "a bool")) {
        return *v;
    }
    missing(key);
}

bool BlockConfiguration::getBool(const std::string& key, bool fallback) const {
    const bool* v = get_as<bool>(*this, key, "a bool");
    return v != nullptr ? *v : fallback;
}

std::string BlockConfiguration::getString(const std::string& key) const {
    if (const std::string* v = get_as<std::string>(*this, key, "a string")) {
        return *v;
    }
    missing(key);
}

std::string BlockConfiguration::getString(const std::string& key,
                                          const std::string& fallback) const {
    const std::string* v = get_as<std::string>(*this, key, "a string");
    return v != nullptr ? *v : fallback;
}

namespace {
// An int is a fine float; anything else is not.
const double* as_float(const BlockConfiguration& c, const std::string& key, double& scratch) {
    const auto* v = c.find(key);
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
    double scratch = 0;
    if (const double* v = as_float(*this, key, scratch)) {
        return *v;
    }
    missing(key);
}

double BlockConfiguration::getFloat(const std::string& key, double fallback) const {
    double scratch = 0;
    const double* v = as_float(*this, key, scratch);
    return v != nullptr ? *v : fallback;
}

}  // namespace Vistrel
