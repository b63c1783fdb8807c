// The D-Bus transport through real clients on a private dbus-daemon: an sd-bus connection
// of the test's own, and busctl.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_call.h"
#include "bus_connection.h"
#include "ombrix/dbus.h"
#include "private_bus.h"
#include "test_interfaces.h"

namespace {

using ombrix::Value;
using Vistrel::MessagePtr;

// The object-goes test introspects the parent "/com/velk/api" and searches for a child node
// "Thing", so changing this path means changing both strings there.
constexpr const char* path = "/com/velk/api/Thing";
constexpr const char* settings_interface = "com.example.Settings";

// The zero time-out makes poll return at once, so this can be asked in a loop without blocking. A
// descriptor that reports only an error or hang-up, without POLLIN, counts as not readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

using Reply = vistrel_test::BusReply;

// The serving and the asking connection both belong to the test, and outside the busctl test one
// thread drives them. A blocking call from the client would therefore wait for a server that
// nobody is running; requests go out asynchronously, and pump() or queued() moves them along.
class DbusTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, not in the order of this list: the registry needs
    // the server connection, and add_settings needs the finished Thing. The interface is on the
    // object before add_object hands it to the registry.
    DbusTest()
        : server_(sim::connect_bus(bus_.address())),
          client_(sim::connect_bus(bus_.address())),
          registry_(ombrix::dbus::make_registry(server_.get())),
          thing_(std::make_unique<ombrix_test::Thing>()),
          settings_(ombrix_test::add_settings(*thing_)) {
        registry_->add_object(*thing_, ombrix::ObjectPath(path));
    }

    // Calls are addressed to the server's unique name, so the server connection needs no
    // well-known name. The checks in here are EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    MessagePtr method(const char* interface, const char* member, const char* object_path = path) {
        sd_bus_message* m = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(client_.get(), &m, server_name(), object_path,
                                                 interface, member),
                  0);
        return MessagePtr(m);
    }
    // The returned text belongs to the server connection and is valid only while that connection
    // lives.
    const char* server_name() {
        const char* name = nullptr;
        sd_bus_get_unique_name(server_.get(), &name);
        return name;
    }
    // The interface name comes first in Get, Set and GetAll alike. GetAll ends there, Get adds the
    // property name, and for Set the caller still has to append the variant with the new value.
    MessagePtr property_call(const char* member, const char* property = nullptr) {
        MessagePtr m = method("org.freedesktop.DBus.Properties", member);
        sd_bus_message_append(m.get(), "s", settings_interface);
        if (property != nullptr) {
            sd_bus_message_append(m.get(), "s", property);
        }
        return m;
    }

    // Runs server, object and client until `done` holds (at most two seconds).
    template <class F>
    bool pump(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            // One sd_bus_process call handles at most one message, so it is repeated until it
            // reports nothing more to do. The order within a round matters: the server queues
            // requests, the object executes them, and the client then reads what came back.
            while (sd_bus_process(server_.get(), nullptr) > 0) {
            }
            // The object may already be gone, since one test destroys it and goes on pumping to
            // collect the answer to a request it held.
            if (thing_ && readable(thing_->executor()->event_fd())) {
                thing_->execute();
            }
            while (sd_bus_process(client_.get(), nullptr) > 0) {
            }
            if (done()) {
                return true;
            }
            // The object's event descriptor is not in this set; the 10 ms limit bounds how long
            // work on it can go unnoticed.
            pollfd fds[2] = {{sd_bus_get_fd(server_.get()), POLLIN, 0},
                             {sd_bus_get_fd(client_.get()), POLLIN, 0}};
            ::poll(fds, 2, 10);
        }
        return false;
    }

    // Serves the server's connection until a request is queued on the object (not executed).
    std::size_t queued() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (thing_->executor()->pending() == 0 && std::chrono::steady_clock::now() < deadline) {
            // One step at a time, so that the loop condition sees the request as soon as it is
            // queued. Nothing here calls execute(), which is what keeps it pending.
            sd_bus_process(server_.get(), nullptr);
            sd_bus_wait(server_.get(), 10'000);
        }
        // After a time-out this is 0, so a caller that asserts a count of 1 fails here and not
        // later on a missing reply.
        return thing_->executor()->pending();
    }

    // The call is asynchronous because pump() has to serve the other end of it on this same
    // thread. An error reply is handed back like any other: error_name is empty on success.
    Reply send(const MessagePtr& m) {
        Reply reply;
        vistrel_test::call_async(client_.get(), m.get(), reply);
        EXPECT_TRUE(pump([&] { return reply.done; }));
        return reply;
    }

    double get_double(const char* property) {
        Reply r = send(property_call("Get", property));
        EXPECT_EQ(r.error_name, "");
        // If the read fails this stays -1, a value that none of the tests expects from a property.
        double d = -1;
        EXPECT_GE(sd_bus_message_read(r.message.get(), "v", "d", &d), 0);
        return d;
    }

    Reply set_double(const char* property, double value) {
        MessagePtr m = property_call("Set", property);
        sd_bus_message_append(m.get(), "v", "d", value);
        return send(m);
    }

    // Destruction runs in reverse order: the object goes before the registry, the registry before
    // the connections, and the daemon last, so nothing outlives what it was built on.
    sim::PrivateBus bus_;
    Vistrel::BusPtr server_;
    Vistrel::BusPtr client_;
    std::shared_ptr<ombrix::API_Registry> registry_;
    std::unique_ptr<ombrix_test::Thing> thing_;
    // Points into the interface owned by thing_, so it must not be used after thing_ is reset.
    ombrix::provider::InterfaceImplementationBase* settings_;
};

TEST_F(DbusTest, RequestsWaitForExecuteAndWritesAnnounceTheirChange) {
    // Taken off the bus and queued, not answered, until the object executes.
    Reply early;
    MessagePtr get = property_call("Get", "Level");
    vistrel_test::call_async(client_.get(), get.get(), early);
    ASSERT_EQ(queued(), 1u);
    // Reads whatever has reached the client so far, so that an answer sent before execute() would
    // have a chance to show up in early.done.
    while (sd_bus_process(client_.get(), nullptr) > 0) {
    }
    EXPECT_FALSE(early.done);
    EXPECT_TRUE(pump([&] { return early.done; }));

    std::vector<std::string> changed;
    sd_bus_slot* match = nullptr;
    // sd-bus installs this match with a blocking call. That works on this thread because the
    // daemon answers it, not the test's server. It has to be in place before the first write, or
    // that write's signal would be missed.
    ASSERT_GE(sd_bus_match_signal(
                  client_.get(), &match, nullptr, path, "org.freedesktop.DBus.Properties",
                  "PropertiesChanged",
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      const char* interface = nullptr;
                      sd_bus_message_read(m, "s", &interface);
                      sd_bus_message_enter_container(m, 'a', "{sv}");
                      const char* name = nullptr;
                      // Entering returns 0 at the end of the array. Leaving the entry again below
                      // is what moves the reader on to the next one. The list of invalidated names
                      // that follows the array is not read.
                      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                          sd_bus_message_read(m, "s", &name);
                          double d = 0;
                          sd_bus_message_read(m, "v", "d", &d);
                          sd_bus_message_exit_container(m);
                          static_cast<std::vector<std::string>*>(userdata)->push_back(
                              std::string(interface) + " " + name + " " + std::to_string(d));
                      }
                      // Zero leaves the message unhandled, so other handlers on the connection
                      // still get to see it.
                      return 0;
                  },
                  &changed),
              0);
    // Declared after the vector, so the match is removed before the vector its callback writes to
    // is destroyed.
    Vistrel::SlotPtr owned_match(match);

    EXPECT_EQ(get_double("Level"), 0.25);
    EXPECT_EQ(set_double("Level", 0.5).error_name, "");
    EXPECT_EQ(get_double("Level"), 0.5);
    // The index is the position in settings_state(): Ready 0, Level 1, Mirror 2, Gain 3. This
    // reads the object directly, without the bus.
    EXPECT_EQ(settings_->value(1), Value(0.5));
    // The reply to the write and its signal are separate messages, so the reply alone does not
    // prove that the signal has been read.
    EXPECT_TRUE(pump([&] { return !changed.empty(); }));
    EXPECT_EQ(changed, std::vector<std::string>{"com.example.Settings Level 0.500000"});
    // The same value again changes nothing and says nothing.
    EXPECT_EQ(set_double("Level", 0.5).error_name, "");
    // Gain starts at 1.0 and has no range, so 3.0 is a real change. Its signal also closes the
    // check on the repeated write: had that one been announced, a third entry would follow or
    // Level would be last at size 2.
    EXPECT_EQ(set_double("Gain", 3.0).error_name, "");
    EXPECT_TRUE(pump([&] { return changed.size() == 2; }));
    EXPECT_EQ(changed.back(), "com.example.Settings Gain 3.000000");

    Reply all = send(property_call("GetAll"));
    ASSERT_EQ(all.error_name, "");
    ASSERT_GE(sd_bus_message_enter_container(all.message.get(), 'a', "{sv}"), 0);
    std::vector<std::string> seen;
    while (sd_bus_message_enter_container(all.message.get(), 'e', "sv") > 0) {
        const char* name = nullptr;
        const char* type = nullptr;
        sd_bus_message_read(all.message.get(), "s", &name);
        // For a variant the reported contents are the signature of the value inside, "b" or "d"
        // here. It must be known before reading, since the read names the type it expects.
        sd_bus_message_peek_type(all.message.get(), nullptr, &type);
        std::string value;
        if (std::strcmp(type, "b") == 0) {
            // sd-bus writes a boolean as a full int, so a C++ bool would be too small a target.
            int b = 0;
            sd_bus_message_read(all.message.get(), "v", "b", &b);
            value = b ? "true" : "false";
        } else {
            double d = 0;
            sd_bus_message_read(all.message.get(), "v", "d", &d);
            value = std::to_string(d);
        }
        sd_bus_message_exit_container(all.message.get());
        seen.push_back(std::string(name) + "=" + value);
    }
    // The order is that in which settings_state() adds the properties. Ready and Mirror still have
    // their defaults, while Level and Gain show the values written above.
    EXPECT_EQ(seen, (std::vector<std::string>{"Ready=true", "Level=0.500000", "Mirror=false",
                                              "Gain=3.000000"}));
}

TEST_F(DbusTest, RefusedRequestsAnswerWithTheirErrorAndChangeNothing) {
    // Only the end of each error text is compared, which leaves the text before it open. For type
    // "b" the value column is not used: that row sends false, the opposite of Ready's default.
    const struct {
        const char* what;
        const char* property;
        const char* type;
        double value;
        const char* error_name;
        const char* text_end;
    } cases[] = {
        {"out of range", "Level", "d", 1.5, "com.velk.Ombrix.Error.RangeError",
         ": Value out of range"},
        {"not finite", "Level", "d", std::nan(""), "com.velk.Ombrix.Error.RangeError",
         ": Value out of range"},
        {"flagged", "Ready", "b", 0, "org.freedesktop.DBus.Error.PropertyReadOnly",
         "Property 'Ready' is read-only"},
        {"wrong type", "Mirror", "d", 1, "com.velk.Ombrix.Error.InvalidArgument",
         "Property 'Mirror' takes a value of type 'b'"},
        {"unknown", "Nothing", "d", 1, "org.freedesktop.DBus.Error.UnknownProperty",
         "Unknown property 'Nothing'"},
    };
    for (const auto& c : cases) {
        MessagePtr m = property_call("Set", c.property);
        if (*c.type == 'b') {
            sd_bus_message_append(m.get(), "v", "b", 0);
        } else {
            // With Level limited to 0.0 to 1.0, 1.5 lies above the range. NaN has its own row
            // because comparing it with either limit yields false.
            sd_bus_message_append(m.get(), "v", "d", c.value);
        }
        Reply r = send(m);
        EXPECT_EQ(r.error_name, c.error_name) << c.what;
        EXPECT_TRUE(r.error_text.ends_with(c.text_end)) << c.what << ": " << r.error_text;
    }
    // Covers all four properties of the interface, so a refused write that landed on a
    // neighbouring property would show as well.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(settings_->is_written(i)) << i;
    }
    Reply unknown = send(property_call("Get", "Nothing"));
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.UnknownProperty");
}

TEST_F(DbusTest, MethodsAnswerTheirValueOrTheirError) {
    // The Thing starts without a value, so reading() throws; the test expects that exception to
    // arrive as an InvalidState error reply.
    Reply unknown = send(method(settings_interface, "GetReading"));
    EXPECT_EQ(unknown.error_name, "com.velk.Ombrix.Error.InvalidState");
    // Compares from the first ": " on, leaving out the text before it. A text without that
    // separator makes substr throw, which also fails the test.
    EXPECT_EQ(unknown.error_text.substr(unknown.error_text.find(": ")),
              ": Reading is currently unknown");

    MessagePtr with_arguments = method(settings_interface, "GetReading");
    // GetReading takes no arguments. The value is still empty here, so getting the argument error
    // and not InvalidState shows that the arguments are judged before the method runs.
    sd_bus_message_append(with_arguments.get(), "i", 7);
    Reply refused = send(with_arguments);
    EXPECT_EQ(refused.error_name, "com.velk.Ombrix.Error.InvalidArgument");
    EXPECT_TRUE(refused.error_text.ends_with(": Too many arguments for method"))
        << refused.error_text;

    // The float is widened to double when stored and differs slightly from the double 0.01. The
    // expectation below widens the same float, so the two can be compared exactly.
    thing_->value = 0.01f;
    Reply known = send(method(settings_interface, "GetReading"));
    ASSERT_EQ(known.error_name, "");
    double d = 0;
    ASSERT_GE(sd_bus_message_read(known.message.get(), "d", &d), 0);
    EXPECT_EQ(d, static_cast<double>(0.01f));

    Reply no_such = send(method(settings_interface, "Nothing"));
    EXPECT_EQ(no_such.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(DbusTest, IntrospectionShowsTheRealInterfaceTypesAndAccess) {
    Reply r = send(method("org.freedesktop.DBus.Introspectable", "Introspect"));
    ASSERT_EQ(r.error_name, "");
    const char* xml = nullptr;
    ASSERT_GE(sd_bus_message_read(r.message.get(), "s", &xml), 0);
    // xml points into the reply message; the copy also gives find() a string to work on.
    const std::string text = xml;
    // Access follows the flag in settings_state(): Ready is flagged and shows "read", the others
    // "readwrite". Line break and indentation are part of the GetReading text, so a change of
    // layout fails here too.
    for (const char* part : {
             "<interface name=\"com.example.Settings\">",
             "<property name=\"Ready\" type=\"b\" access=\"read\">",
             "<property name=\"Level\" type=\"d\" access=\"readwrite\">",
             "<property name=\"Mirror\" type=\"b\" access=\"readwrite\">",
             "<method name=\"GetReading\">\n   <arg type=\"d\" direction=\"out\"/>",
         }) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

TEST_F(DbusTest, AnObjectThatGoesAnswersWhatItHeldAndLeavesItsPath) {
    Reply held;
    MessagePtr get = property_call("Get", "Level");
    vistrel_test::call_async(client_.get(), get.get(), held);
    ASSERT_EQ(queued(), 1u);
    // Destroys the object while the request is still queued on it. From here on settings_ dangles,
    // and pump() skips the execute step.
    thing_.reset();
    EXPECT_TRUE(pump([&] { return held.done; }));
    EXPECT_EQ(held.error_name, "org.freedesktop.DBus.Error.UnknownObject");

    Reply r = send(method("org.freedesktop.DBus.Introspectable", "Introspect", "/com/velk/api"));
    const char* xml = nullptr;
    ASSERT_GE(sd_bus_message_read(r.message.get(), "s", &xml), 0);
    EXPECT_EQ(std::string(xml).find("<node name=\"Thing\""), std::string::npos) << xml;
    // Only that there is an error is required, not which one.
    Reply gone = send(property_call("Get", "Level"));
    EXPECT_NE(gone.error_name, "");
}

// busctl, as a person would use it, against an object served by a thread of the test.
TEST_F(DbusTest, BusctlReachesTheObject) {
    // Fetched before the thread starts, because from then on the server connection is used by that
    // thread alone.
    const char* name = server_name();
    std::atomic<bool> stop = false;
    std::thread server([&] {
        while (!stop) {
            while (sd_bus_process(server_.get(), nullptr) > 0) {
            }
            if (readable(thing_->executor()->event_fd())) {
                thing_->execute();
            }
            // Both sources of work are polled here, and the 20 ms limit bounds how long the thread
            // takes to notice the stop flag.
            pollfd fds[2] = {{sd_bus_get_fd(server_.get()), POLLIN, 0},
                             {thing_->executor()->event_fd(), POLLIN, 0}};
            ::poll(fds, 2, 20);
        }
    });
    // Runs busctl to its end and returns its output and error text in one string. This thread
    // blocks meanwhile, which is why the object is served by the other one.
    auto busctl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/busctl", "--address=" + bus_.address()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // The raw pointers refer to the strings in argv, so they are collected only after the last
        // insertion; a later reallocation would leave them dangling.
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        // Another thread is running, so the child may only use calls that are permitted after such
        // a fork: dup2, execv and _exit. Everything that allocates memory was done before.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // The parent's write end is closed by now; otherwise the read would not see the end of the
        // output. Reading everything before waiting keeps a child with much output from blocking
        // on a full pipe.
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return text;
    };
    // As error text goes into the same string, the exact comparison also shows that busctl
    // complained about nothing.
    EXPECT_EQ(busctl({"get-property", name, path, settings_interface, "Level"}), "d 0.25\n");
    EXPECT_EQ(busctl({"set-property", name, path, settings_interface, "Level", "d", "0.75"}), "");
    EXPECT_EQ(busctl({"get-property", name, path, settings_interface, "Level"}), "d 0.75\n");
    const std::string refused =
        busctl({"set-property", name, path, settings_interface, "Level", "d", "2"});
    EXPECT_NE(refused.find("Value out of range"), std::string::npos) << refused;
    const std::string introspected = busctl({"introspect", name, path});
    EXPECT_NE(introspected.find(".Level"), std::string::npos) << introspected;
    // The thread must be joined before it goes out of scope, or std::terminate is called. The
    // checks above are therefore EXPECT: an ASSERT would return past this point.
    stop = true;
    server.join();
}

}  // namespace
