#pragma once

#include <map>
#include <memory>
#include <optional>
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
//
// Every get*, has() and find() is noted in a read log, so that the host can tell which
// keys of a pipeline file no block asked for and what a block type asks for at all. A copy
// shares the log of its original: a key a superblock's child reads from a copy of the
// superblock's configuration counts as read in the superblock's own.
class BlockConfiguration {
  public:
    using Value = std::variant<bool, int, double, std::string>;

    // How a block asked for one key.
    struct KeyRead {
        enum class Type { any, boolean, integer, floating, string };
        std::string key;
        Type type = Type::any;          // any: only has() or find()
        std::optional<Value> fallback;  // the default of the last read that gave one
        bool without_fallback = false;  // read once with no default
        bool probed = false;            // asked for with has() or find()
        // A missing key makes the read throw, and the block never checked for it first.
        bool required() const { return without_fallback && !fallback && !probed; }
    };

    BlockConfiguration();

    int getInt(const std::string& key) const;
    int getInt(const std::string& key, int fallback) const;
    bool getBool(const std::string& key) const;
    bool getBool(const std::string& key, bool fallback) const;
    std::string getString(const std::string& key) const;
    std::string getString(const std::string& key, const std::string& fallback) const;
    double getFloat(const std::string& key) const;
    double getFloat(const std::string& key, double fallback) const;

    void set(const std::string& key, bool value) { put(key, value); }
    void set(const std::string& key, int value) { put(key, value); }
    void set(const std::string& key, double value) { put(key, value); }
    void set(const std::string& key, std::string value) { put(key, std::move(value)); }
    // Without this a string literal would pick the bool overload.
    void set(const std::string& key, const char* value) { put(key, std::string(value)); }
    // A JSON array or object, kept as its text for the block to parse; a read as another
    // type names it for what it was written as ("an object, not an int").
    void set_json(const std::string& key, std::string text);
    // The text of a key set by set_json as `wanted` ("an array", "an object" or "an object
    // or an array"); any other value is refused as a getter refuses another type ("a
    // string, not an array").
    std::string getJson(const std::string& key, const char* wanted) const;

    bool has(const std::string& key) const;
    const Value* find(const std::string& key) const;
    // In the order they were first set (facts are listed in the order a block gives them).
    const std::vector<std::string>& keys() const { return order_; }
    const std::map<std::string, Value>& values() const { return values_; }
    bool empty() const { return values_.empty(); }

    // Keys asked for so far, by this configuration and its copies, in the order first asked.
    const std::vector<KeyRead>& reads() const { return log_->reads; }
    bool was_read(const std::string& key) const;

    friend bool operator==(const BlockConfiguration& a, const BlockConfiguration& b) {
        return a.values_ == b.values_;
    }

  private:
    struct ReadLog {
        std::vector<KeyRead> reads;
    };
    void note(const std::string& key, KeyRead::Type type, const Value* fallback) const;
    const Value* lookup(const std::string& key) const;
    // The value of `key` if it is a T; nullptr if missing; throws for another type.
    template <class T>
    const T* get_as(const std::string& key, const char* wanted) const;
    const char* written(const std::string& key) const;          // "an object"..., or nullptr
    const std::string* get_text(const std::string& key) const;  // a string, not JSON
    void put(const std::string& key, Value value);

    std::map<std::string, Value> values_;
    std::vector<std::string> order_;
    std::map<std::string, const char*> written_as_;  // keys set by set_json
    std::shared_ptr<ReadLog> log_;
};

}  // namespace Vistrel
