/*
 * Holds settings as typed values and hands them out by key, throwing ConfigurationError with a
 * readable sentence when a required key is absent or a value has the wrong type. Each typed getter
 * first notes its read in a log, then looks the value up without noting it again, so the log tells
 * which keys were asked for, as what type and with what fallback. Arrays and objects lie in the
 * same map as their text; a side table marks them, so that getString turns them away and getJson
 * accepts them.
 */
#include "vistrel/configuration.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Vistrel {

namespace {

// The cases follow the order of the alternatives in Value; reordering those would put the wrong
// words into the messages.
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

// A whole number too large for an int reaches the configuration as a float; for an int key
// its range is the fault, not its type.
bool whole_beyond_int(const BlockConfiguration::Value& v) {
    const double* d = std::get_if<double>(&v);
    // 3000000000.0 gives true. 2.5 gives false because trunc makes it 2, and 7.0 gives false
    // because it lies within an int's range, so both are reported as a float instead. isfinite
    // comes first because trunc leaves infinity equal to itself.
    return d != nullptr && std::isfinite(*d) && std::trunc(*d) == *d &&
           (*d < std::numeric_limits<int>::min() || *d > std::numeric_limits<int>::max());
}

[[noreturn]] void mistyped(const std::string& key, const char* wanted,
                           const BlockConfiguration::Value& v, const char* written_as) {
    // The case is picked by the wording, so a getter for ints has to pass exactly "an int" to get
    // the range message.
    if (std::strcmp(wanted, "an int") == 0 && whole_beyond_int(v)) {
        char number[64];
        std::snprintf(number, sizeof number, "%.0f", std::get<double>(v));
        throw ConfigurationError("configuration key \"" + key + "\" is " + number +
                                 ", outside an int's range (" +
                                 std::to_string(std::numeric_limits<int>::min()) + " to " +
                                 std::to_string(std::numeric_limits<int>::max()) + ")");
    }
    throw ConfigurationError("configuration key \"" + key + "\" is " +
                             (written_as != nullptr ? written_as : type_name(v)) + ", not " +
                             wanted);
}

}  // namespace

// Null means the key is absent, which the caller turns into its fallback or an error; a value of
// another type throws instead. Nothing is converted, so an int asked for as a bool throws. The
// pointer leads into values_, so it must not be kept across a change of that entry.
template <class T>
const T* BlockConfiguration::get_as(const std::string& key, const char* wanted) const {
    const Value* v = lookup(key);
    if (v == nullptr) {
        return nullptr;
    }
    if (const T* t = std::get_if<T>(v)) {
        return t;
    }
    mistyped(key, wanted, *v, written(key));
}

namespace {

using Type = BlockConfiguration::KeyRead::Type;

}  // namespace

BlockConfiguration::BlockConfiguration() : log_(std::make_shared<ReadLog>()) {}

// Keeps one entry per key, found by a linear search. It can be const because it changes only what
// log_ points to. When a key is read several times, the last type and the last fallback given win.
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
    // A probe by has or find sets only its flag, so it does not wipe the type that a typed read
    // has noted.
    if (type == Type::any) {
        entry->probed = true;
        return;
    }
    entry->type = type;
    if (fallback != nullptr) {
        entry->fallback = *fallback;
    } else {
        // The flag is not taken back by a later read with a fallback, so an entry may have both.
        entry->without_fallback = true;
    }
}

// Probes count as reads here, and so do reads that ended in an exception, since the note is made
// before the look-up.
bool BlockConfiguration::was_read(const std::string& key) const {
    for (const auto& read : log_->reads) {
        if (read.key == key) {
            return true;
        }
    }
    return false;
}

// Leaves no note: the typed getters have already made theirs, and a second one would mark the key
// as probed.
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

// A key keeps the place in order_ that its first put gave it. Replacing a value drops its array or
// object mark; otherwise a plain string put over "[1]" would still be refused as an array.
void BlockConfiguration::put(const std::string& key, Value value) {
    auto [it, fresh] = values_.insert_or_assign(key, std::move(value));
    if (fresh) {
        order_.push_back(it->first);
    } else {
        written_as_.erase(key);
    }
}

void BlockConfiguration::set_json(const std::string& key, std::string text) {
    const bool array = !text.empty() && text.front() == '[';
    put(key, std::move(text));
    // This has to follow put, which erases the mark of a key that was there before. The kind was
    // worked out earlier still, because put takes the text away.
    written_as_[key] = array ? "an array" : "an object";
}

const char* BlockConfiguration::written(const std::string& key) const {
    const auto it = written_as_.find(key);
    return it == written_as_.end() ? nullptr : it->second;
}

int BlockConfiguration::getInt(const std::string& key) const {
    note(key, Type::integer, nullptr);
    if (const int* v = get_as<int>(key, "an int")) {
        return *v;
    }
    missing(key);
}

// The fallback stands in for an absent key only; a value of the wrong type still throws, so a
// mistake in the configuration is not hidden.
int BlockConfiguration::getInt(const std::string& key, int fallback) const {
    const Value given = fallback;
    note(key, Type::integer, &given);
    const int* v = get_as<int>(key, "an int");
    return v != nullptr ? *v : fallback;
}

bool BlockConfiguration::getBool(const std::string& key) const {
    note(key, Type::boolean, nullptr);
    if (const bool* v = get_as<bool>(key, "a bool")) {
        return *v;
    }
    missing(key);
}

bool BlockConfiguration::getBool(const std::string& key, bool fallback) const {
    const Value given = fallback;
    note(key, Type::boolean, &given);
    const bool* v = get_as<bool>(key, "a bool");
    return v != nullptr ? *v : fallback;
}

const std::string* BlockConfiguration::get_text(const std::string& key) const {
    // An array or object is kept as its text, but it is no string.
    if (const char* as = written(key)) {
        // The look-up cannot give null here, since set_json stores the value before it sets the
        // mark.
        mistyped(key, "a string", *lookup(key), as);
    }
    return get_as<std::string>(key, "a string");
}

std::string BlockConfiguration::getString(const std::string& key) const {
    note(key, Type::string, nullptr);
    if (const std::string* v = get_text(key)) {
        return *v;
    }
    missing(key);
}

std::string BlockConfiguration::getString(const std::string& key,
                                          const std::string& fallback) const {
    const Value given = fallback;
    note(key, Type::string, &given);
    const std::string* v = get_text(key);
    return v != nullptr ? *v : fallback;
}

std::string BlockConfiguration::getJson(const std::string& key, const char* wanted) const {
    note(key, Type::string, nullptr);
    const Value* v = lookup(key);
    if (v == nullptr) {
        missing(key);
    }
    const char* as = written(key);
    // `wanted` is both the message's wording and the test: "an array or an object" lets both kinds
    // through, "an array" only arrays. A plain string has no mark and is refused even if its text
    // looks like JSON.
    if (as == nullptr || std::strstr(wanted, as) == nullptr) {
        mistyped(key, wanted, *v, as);
    }
    return std::get<std::string>(*v);
}

namespace {
// An int is a fine float; anything else is not.
const double* as_float(const BlockConfiguration::Value* v, const std::string& key, double& scratch,
                       const char* written_as) {
    if (v == nullptr) {
        return nullptr;
    }
    if (const double* d = std::get_if<double>(v)) {
        return d;
    }
    if (const int* i = std::get_if<int>(v)) {
        // The converted int needs a place that outlives this function, so the caller lends one: 3
        // becomes 3.0 in scratch, and the pointer is good as long as the caller's variable.
        scratch = *i;
        return &scratch;
    }
    mistyped(key, "a float", *v, written_as);
}
}  // namespace

double BlockConfiguration::getFloat(const std::string& key) const {
    note(key, Type::floating, nullptr);
    double scratch = 0;
    if (const double* v = as_float(lookup(key), key, scratch, written(key))) {
        return *v;
    }
    missing(key);
}

double BlockConfiguration::getFloat(const std::string& key, double fallback) const {
    const Value given = fallback;
    note(key, Type::floating, &given);
    double scratch = 0;
    const double* v = as_float(lookup(key), key, scratch, written(key));
    return v != nullptr ? *v : fallback;
}

}  // namespace Vistrel
