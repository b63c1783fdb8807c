#pragma once

// Shared fixture of the datacache block tests: a fresh stand-in driver and a host with the
// plug-in loaded for every test, and small helpers to read the stand-in's request log.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datacache_standin/control.h"
#include "harness.h"
#include "port_types.h"

namespace dcblocks_test {

namespace standin = datacache_standin;

inline frame_timestamp at(std::int64_t seconds, std::int32_t microseconds) {
    frame_timestamp t{};
    t.seconds = seconds;
    t.microseconds = microseconds;
    return t;
}

template <typename T>
T zeroed() {
    T value;
    std::memset(&value, 0, sizeof(value));
    return value;
}

// The record bytes of a stand-in record, as T.
template <typename T>
T as(const standin::Record& record) {
    EXPECT_EQ(record.bytes.size(), sizeof(T));
    T value = zeroed<T>();
    std::memcpy(&value, record.bytes.data(), std::min(sizeof(T), record.bytes.size()));
    return value;
}

class DatacacheBlockTest : public ::testing::Test {
  protected:
    DatacacheBlockTest() { standin::reset(); }
    ~DatacacheBlockTest() override { standin::reset(); }

    std::unique_ptr<vistrel_test::TestBlock> make(const std::string& type,
                                                  const Vistrel::BlockConfiguration& config = {}) {
        return host_.make(type, "under_test", config);
    }

    // The cache ids handed out for each cache name, from the REGISTER/CREATE requests.
    static std::map<std::uint32_t, std::string> cache_names() {
        std::map<std::uint32_t, std::string> names;
        for (const auto& r : standin::requests()) {
            if ((r.op == standin::Op::register_cache || r.op == standin::Op::create) &&
                r.result >= 0) {
                names[static_cast<std::uint32_t>(r.result)] = r.name;
            }
        }
        return names;
    }

    // Where the request log stands now, to look only at what comes after.
    static std::size_t mark() { return standin::requests().size(); }

    // The requests of one kind made on the cache of that name since the mark, in order.
    static std::vector<standin::Request> requests_on(const std::string& cache, standin::Op op,
                                                     std::size_t since = 0) {
        const auto names = cache_names();
        const auto all = standin::requests();
        std::vector<standin::Request> found;
        for (std::size_t i = since; i < all.size(); ++i) {
            const auto it = names.find(all[i].cache_id);
            if (all[i].op == op && it != names.end() && it->second == cache) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    static std::size_t requests_since(std::size_t since) { return mark() - since; }

    static std::size_t count_requests(standin::Op op) {
        std::size_t n = 0;
        for (const auto& r : standin::requests()) {
            n += r.op == op ? 1 : 0;
        }
        return n;
    }

    vistrel_test::Host host_;
};

}  // namespace dcblocks_test
