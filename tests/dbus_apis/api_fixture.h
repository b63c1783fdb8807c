#pragma once

// The API blocks built from the plug-in's registry in the test host, their objects served
// on the host's connection to a private bus, and a client connection of the test's own
// whose calls are answered while the host's loop runs.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bus_call.h"
#include "bus_connection.h"
#include "harness.h"
#include "ombrix/dbus.h"
#include "private_bus.h"
#include "vistrel/host.h"

namespace api_test {

using Reply = vistrel_test::BusReply;

inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class ApiFixture : public ::testing::Test {
  protected:
    ApiFixture()
        : store_(std::filesystem::temp_directory_path() /
                 ("api_test-" + std::to_string(::getpid()))) {
        host_.connect_bus(bus_.address());
        registry_ = ombrix::dbus::make_registry(host_.bus()->get_bus());
        ombrix::install_global_helper(registry_, ombrix::ObjectPath(ombrix::dbus::base_path));
        client_ = sim::connect_bus(bus_.address());
        std::filesystem::remove_all(store_);
        Vistrel::host::set_pstore_directory(store_);
    }
    ~ApiFixture() override { std::filesystem::remove_all(store_); }

    Vistrel::MessagePtr method(const std::string& object, const char* interface,
                               const char* member) {
        const char* server = nullptr;
        sd_bus_get_unique_name(host_.bus()->get_bus(), &server);
        sd_bus_message* m = nullptr;
        const std::string path = std::string(ombrix::dbus::base_path) + "/" + object;
        EXPECT_GE(sd_bus_message_new_method_call(client_.get(), &m, server, path.c_str(), interface,
                                                 member),
                  0);
        return Vistrel::MessagePtr(m);
    }
    Vistrel::MessagePtr property_call(const std::string& object, const char* member,
                                      const char* interface, const char* property = nullptr) {
        Vistrel::MessagePtr m = method(object, "org.freedesktop.DBus.Properties", member);
        sd_bus_message_append(m.get(), "s", interface);
        if (property != nullptr) {
            sd_bus_message_append(m.get(), "s", property);
        }
        return m;
    }

    // Sends the call; the reply comes in while the host's loop runs.
    std::unique_ptr<Reply> start(const Vistrel::MessagePtr& m) {
        auto reply = std::make_unique<Reply>();
        vistrel_test::call_async(client_.get(), m.get(), *reply);
        return reply;
    }
    // The host's loop does not watch the client's connection, so it runs in short slices
    // with the client looked at in between.
    bool wait(Reply& reply) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        auto done = [&] {
            while (sd_bus_process(client_.get(), nullptr) > 0) {
            }
            return reply.done;
        };
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            host_.run_until(done, std::chrono::milliseconds(5));
        }
        return reply.done;
    }
    Reply send(const Vistrel::MessagePtr& m) {
        auto reply = start(m);
        EXPECT_TRUE(wait(*reply));
        return std::move(*reply);
    }

    // Dispatches the host's connection alone (no block runs) until `fd` is readable.
    bool queue_on(int fd) {
        for (int i = 0; i < 200 && !readable(fd); ++i) {
            sd_bus_process(host_.bus()->get_bus(), nullptr);
            sd_bus_wait(host_.bus()->get_bus(), 10'000);
        }
        return readable(fd);
    }

    std::filesystem::path store_;
    sim::PrivateBus bus_;
    vistrel_test::Host host_;
    std::shared_ptr<ombrix::API_Registry> registry_;
    Vistrel::BusPtr client_;
};

}  // namespace api_test
