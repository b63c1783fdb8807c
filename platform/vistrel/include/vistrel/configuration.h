#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Vistrel {

// A missing key or a value of another type, read without a default.
class ConfigurationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Key/value configuration of a block, and the facts a block returns from setup().
// Integers and floating-point values are kept apart: getInt on a double throws, getFloat
// accepts an int.
class BlockConfiguration {
  public:
    using Value = std::variant<bool, int, double, std::string>;

    int getInt(const std::string& key) const;
    int getInt(const std::string& key, int fallback) const;
    bool getBool(const std::string& key) const;
    bool getBool(const std::string& key, bool fallback) const;
    std::string getString(const std::string& key) const;
    std::string getString(const std::string& key, const std::string& fallback) const;
    double getFloat(const std::string& key) const;
    double getFloat(const std::string& key, double fallback) const;

    void set(const std::string& key, bool value) { values_[key] = value; }
    void set(const std::string& key, int value) { values_[key] = value; }
    void set(const std::string& key, double value) { values_[key] = value; }
    void set(const std::string& key, std::string value) { values_[key] = std::move(value); }
    // Without this a string literal would pick the bool overload.
    void set(const std::string& key, const char* value) { values_[key] = std::string(value); }

    bool has(const std::string& key) const { return values_.count(key) != 0; }
    const Value* find(const std::string& key) const;
    std::vector<std::string> keys() const;
    const std::map<std::string, Value>& values() const { return values_; }
    bool empty() const { return values_.empty(); }

    friend bool operator==(const BlockConfiguration&, const BlockConfiguration&) = default;

  private:
    std::map<std::string, Value> values_;
};

}  // namespace Vistrel
