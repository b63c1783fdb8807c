// The "api_client" section: a scripted client of the blocks' API objects, on a connection
// and a thread of its own (as busctl would be), so that a request is answered by the
// pipeline's loop while the client waits. Requests go out before the frame given; the
// answers are printed after the run, in the order asked.
//
//   "api_client": {
//       "requests": [
//           {"frame": 2, "object": "exposure_info", "call": "com.velk.ExposureInfo.GetGain"},
//           {"frame": 3, "object": "SceneIntelligence",
//            "get": "com.velk.BackgroundAppearance.MaskImpact"},
//           {"frame": 3, "object": "SceneIntelligence",
//            "set": "com.velk.BackgroundAppearance.InvertMask", "value": false},
//           {"frame": 4, "object": "SceneIntelligence", "get_all": "com.velk.BackgroundAppearance"}
//       ],
//       "store": {"clear": ["scene-intelligence-api"], "read_back": ["scene-intelligence-api"]}
//   }
//
// A request may also take "repeat": N (N copies sent back to back, the first answer kept
// and the replies counted), "slow_ms" (the client reads its answers that late) and
// "hang_up": true (the client disconnects once its calls are out; the next one connects
// anew).
//
// "object" is a path, or a name under the host's base path (/com/velk/api). A value to set
// is b for true/false, i for an integer, d for another number, s for a string; {"uint32": 3},
// {"int32": 3}, {"int64": 3}, {"double": 3}, {"string": ""}, {"bool": true} name the type.
// "store": "clear" makes entries of the persistent store the run's own before the blocks are
// built: they start absent (so the run starts from the configured defaults) and live in
// memory only, so the user's entries of those names are never read, moved or written,
// however the run ends; "read_back" prints entries as the run left them.
//
// After the run, one line per request:
//   {"section": "api_client", "frame": 2, "object": ..., "call": ..., "answer": 1.5}
// or "error": {"name": ..., "message": ...} instead of "answer"; then one line per stored
// entry read back: {"section": "api_client", "store": "scene-intelligence-api", "text": ...}.

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame_schedule.h"
#include "json_checks.h"
#include "scenario.h"
#include "sections.h"
#include "sections/dbus_values.h"
#include "vistrel/bus.h"
#include "vistrel/log.h"
#include "vistrel/pstore.h"
#include "vistrel/unique_fd.h"

namespace {

using nlohmann::json;
using Vistrel::runner::append_value;
using Vistrel::runner::bad;
using Vistrel::runner::bool_of;
using Vistrel::runner::check_value;
using Vistrel::runner::each_item;
using Vistrel::runner::fits_int;
using Vistrel::runner::frame_of;
using Vistrel::runner::object_of;
using Vistrel::runner::only_keys;
using Vistrel::runner::read_values;

constexpr const char* kBasePath = "/com/velk/api";

std::vector<std::string> names(const json& value, const std::string& where) {
    std::vector<std::string> out;
    each_item(
        value, where,
        [&](const json& name, const std::string&) {
            if (!name.is_string() || name.get<std::string>().empty() ||
                name.get<std::string>().find('/') != std::string::npos || name == "." ||
                name == "..") {
                bad(where, "an entry name is a non-empty file name");
            }
            out.push_back(name.get<std::string>());
        },
        "must be an array of entry names");
    return out;
}

struct Request {
    std::uint64_t frame = 0;
    std::string object;  // as written
    std::string path;
    std::string kind;    // "call", "get", "set", "get_all"
    std::string target;  // interface.member, or the interface for get_all
    json value;
    // Copies sent back to back, the first answer kept; how long the client waits before it
    // reads the answers; whether it hangs up once they are out (and connects anew later).
    std::uint32_t repeat = 1;
    std::uint32_t slow_ms = 0;
    bool hang_up = false;
    // Filled by the client thread.
    bool done = false;
    json answer;
    std::optional<std::pair<std::string, std::string>> error;
    std::uint32_t replies = 0;
    std::uint32_t error_replies = 0;
};

// "com.velk.X.Member" into interface and member.
std::pair<std::string, std::string> split_member(const std::string& text) {
    const auto dot = text.rfind('.');
    return {text.substr(0, dot), text.substr(dot + 1)};
}

class ApiClientSection : public Vistrel::runner::Section {
  public:
    explicit ApiClientSection(const json& value) {
        object_of(value, {"requests", "store"}, "api_client");
        if (value.contains("requests")) {
            each_item(value["requests"], "\"requests\"",
                      [this](const json& request, const std::string& where) {
                          requests_.push_back(parse_request(request, where));
                      });
        }
        if (value.contains("store")) {
            const json& store = value["store"];
            object_of(store, {"clear", "read_back"}, "\"store\"");
            if (store.contains("clear")) {
                clear_ = names(store["clear"], "\"store\".\"clear\"");
            }
            if (store.contains("read_back")) {
                read_back_ = names(store["read_back"], "\"store\".\"read_back\"");
            }
        }
    }

    ~ApiClientSection() override {
        stop();
        if (!clear_.empty()) {
            Vistrel::pstore().end_private();
        }
    }

    void before_blocks(Vistrel::runner::RunContext& context) override {
        if (!clear_.empty()) {
            Vistrel::pstore().keep_private(clear_);
        }
        if (requests_.empty()) {
            return;
        }
        for (std::size_t k = 0; k < requests_.size(); ++k) {
            due_.add(requests_[k].frame, k);
        }
        if (context.bus == nullptr || context.bus_address.empty()) {
            bad("requests", "need the pipeline on a bus with an address (\"bus\": \"private\")");
        }
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(context.bus->get_bus(), &unique) < 0 || unique == nullptr) {
            bad("requests", "the pipeline's connection has no name on the bus");
        }
        destination_ = unique;
        address_ = context.bus_address;
        stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop_fd_) {
            bad("requests", std::string("eventfd: ") + std::strerror(errno));
        }
        // The run's bus time-out bounds the client's calls, its Hello and its close alike.
        call_timeout_usec_ = context.bus->timeout_usec();
        if (const int r = connect(); r < 0) {
            bad("requests", std::string("cannot connect to the bus: ") + std::strerror(-r));
        }
        // The connection is the thread's from now on.
        thread_ = std::thread([this] { serve(); });
    }

    void before_frame(const Vistrel::runner::FrameInfo& frame,
                      Vistrel::runner::RunContext&) override {
        // Most frames have nothing due: the client thread is woken only for a request.
        const auto due = due_.due(frame.index);
        if (due.empty()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), due.begin(), due.end());
        wake_.notify_one();
    }

    void after_run(Vistrel::runner::RunContext& context) override {
        stop();
        for (const Request& r : requests_) {
            nlohmann::ordered_json line;
            line["section"] = "api_client";
            line["frame"] = r.frame;
            line["object"] = r.object;
            line[r.kind] = r.target;
            if (r.kind == "set") {
                line["value"] = r.value;
            }
            if (r.repeat > 1) {
                line["repeat"] = r.repeat;
                line["replies"] = r.replies;
                line["error_replies"] = r.error_replies;
            }
            if (!r.done) {
                line["error"] = {{"name", ""}, {"message", "not asked: the run ended first"}};
            } else if (r.error) {
                line["error"] = {{"name", r.error->first}, {"message", r.error->second}};
            } else {
                line["answer"] = r.answer;
            }
            *context.out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        }
        for (const auto& name : read_back_) {
            nlohmann::ordered_json line;
            line["section"] = "api_client";
            line["store"] = name;
            try {
                Vistrel::PIFStream in = Vistrel::pstore().ifstream(name);
                if (in) {
                    line["text"] = std::string(std::istreambuf_iterator<char>(in), {});
                } else {
                    line["error"] = "no such entry";
                }
            } catch (const std::exception& e) {
                line["error"] = e.what();
            }
            *context.out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        }
    }

  private:
    static Request parse_request(const json& value, const std::string& where) {
        object_of(value,
                  {"frame", "object", "call", "get", "set", "get_all", "value", "repeat", "slow_ms",
                   "hang_up"},
                  where);
        Request r;
        r.frame = frame_of(value, where);
        if (!value.contains("object") || !value["object"].is_string() ||
            value["object"].get<std::string>().empty()) {
            bad(where, "needs \"object\": a path or a name under " + std::string(kBasePath));
        }
        r.object = value["object"].get<std::string>();
        r.path = r.object[0] == '/' ? r.object : std::string(kBasePath) + "/" + r.object;
        if (!sd_bus_object_path_is_valid(r.path.c_str())) {
            bad(where, "\"" + r.path + "\" is not an object path");
        }
        for (const char* kind : {"call", "get", "set", "get_all"}) {
            if (value.contains(kind)) {
                if (!r.kind.empty()) {
                    bad(where, "takes one of \"call\", \"get\", \"set\" and \"get_all\"");
                }
                r.kind = kind;
                if (!value[kind].is_string()) {
                    bad(where, std::string("\"") + kind + "\" must be a string");
                }
                r.target = value[kind].get<std::string>();
            }
        }
        if (r.kind.empty()) {
            bad(where, "needs one of \"call\", \"get\", \"set\" and \"get_all\"");
        }
        const bool member = r.kind != "get_all";
        const auto [interface, name] = split_member(r.target);
        if (member ? (r.target.find('.') == std::string::npos ||
                      !sd_bus_interface_name_is_valid(interface.c_str()) ||
                      !sd_bus_member_name_is_valid(name.c_str()))
                   : !sd_bus_interface_name_is_valid(r.target.c_str())) {
            bad(where, "\"" + r.target + "\" is not " +
                           (member ? "an interface.member name" : "an interface name"));
        }
        if ((r.kind == "set") != value.contains("value")) {
            bad(where,
                r.kind == "set" ? "\"set\" needs \"value\"" : "only \"set\" takes \"value\"");
        }
        if (r.kind == "set") {
            check_value(value["value"], where + ".\"value\"");
            r.value = value["value"];
        }
        if (value.contains("repeat")) {
            if (!fits_int(value["repeat"], 1, 100000)) {
                bad(where + ".\"repeat\"", "must be an integer from 1 to 100000");
            }
            r.repeat = value["repeat"].get<std::uint32_t>();
        }
        if (value.contains("slow_ms")) {
            if (!fits_int(value["slow_ms"], 0, 600000)) {
                bad(where + ".\"slow_ms\"", "must be an integer from 0 to 600000");
            }
            r.slow_ms = value["slow_ms"].get<std::uint32_t>();
        }
        if (value.contains("hang_up")) {
            r.hang_up = bool_of(value["hang_up"], where + ".\"hang_up\"");
        }
        return r;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (stop_fd_) {
            const std::uint64_t one = 1;
            // Refused only when the counter is at its maximum, which wakes the client as well.
            if (::write(stop_fd_.get(), &one, sizeof one) < 0) {
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        client_.reset();
    }

    void serve() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // Once the run is over nothing answers: what is left is not asked.
                if (stopping_ || queue_.empty()) {
                    return;
                }
                index = queue_.front();
                queue_.pop_front();
            }
            ask(requests_[index]);
        }
    }

    int connect() {
        sd_bus* raw = nullptr;
        int r = sd_bus_new(&raw);
        client_.reset(raw);
        if (r >= 0) {
            r = sd_bus_set_address(raw, address_.c_str());
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(raw, 1);
        }
        if (r >= 0) {
            r = sd_bus_set_method_call_timeout(raw, call_timeout_usec_);
        }
        if (r >= 0) {
            r = sd_bus_start(raw);
        }
        if (r < 0) {
            client_.reset();
        }
        return r;
    }

    // The replies to one request's copies, counted as they come.
    struct Pending {
        ApiClientSection* section;
        Request* request;
        std::uint32_t outstanding = 0;
    };

    static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* pending = static_cast<Pending*>(userdata);
        Request& r = *pending->request;
        const sd_bus_error* error = sd_bus_message_get_error(m);
        std::lock_guard<std::mutex> lock(pending->section->mutex_);
        if (r.replies == 0) {
            if (error != nullptr) {
                r.error.emplace(error->name != nullptr ? error->name : "",
                                error->message != nullptr ? error->message : "");
            } else {
                r.answer = read_values(m);
            }
        }
        ++r.replies;
        r.error_replies += error != nullptr ? 1 : 0;
        --pending->outstanding;
        return 1;
    }

    // On the client thread.
    void ask(Request& r) {
        if (!client_ && connect() < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            r.done = true;
            r.error.emplace("", "cannot connect to the bus");
            return;
        }
        std::vector<Vistrel::SlotPtr> slots;
        Pending pending{this, &r};
        int result = 0;
        for (std::uint32_t k = 0; k < r.repeat && result >= 0; ++k) {
            Vistrel::MessagePtr call;
            result = make_call(r, call);
            sd_bus_slot* slot = nullptr;
            if (result >= 0) {
                result = sd_bus_call_async(client_.get(), &slot, call.get(), on_reply, &pending,
                                           call_timeout_usec_);
            }
            if (result >= 0) {
                slots.emplace_back(slot);
                ++pending.outstanding;
            }
        }
        if (result < 0 && pending.outstanding == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            r.done = true;
            r.error.emplace("", std::strerror(-result));
            return;
        }
        if (r.hang_up) {
            // Gone with the calls out and no answer read: the service answers nobody.
            slots.clear();
            client_.reset();
            std::lock_guard<std::mutex> lock(mutex_);
            r.done = true;
            r.error.emplace("", "hung up before the answer");
            return;
        }
        if (r.slow_ms > 0) {
            pollfd stop{stop_fd_.get(), POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(r.slow_ms));
        }
        // Each call has its own time-out, after which sd-bus answers it with an error; the
        // end of the run cuts the wait short.
        while (pending.outstanding > 0) {
            const int processed = sd_bus_process(client_.get(), nullptr);
            if (processed < 0) {
                break;
            }
            if (processed == 0 && !wait_for_bus()) {
                break;
            }
        }
        // Calls still unanswered are forgotten with their slots.
        slots.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        r.done = true;
        if (r.replies == 0) {
            r.error.emplace("", "no answer");
        }
    }

    // Waits for the client's connection, or for the run to end (false then).
    bool wait_for_bus() {
        const int events = sd_bus_get_events(client_.get());
        std::uint64_t until = 0;
        int timeout_ms = -1;
        if (events < 0 || sd_bus_get_timeout(client_.get(), &until) < 0) {
            return false;
        }
        if (until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
            timeout_ms = until <= now_usec ? 0 : static_cast<int>((until - now_usec + 999) / 1000);
        }
        pollfd fds[2] = {{sd_bus_get_fd(client_.get()), static_cast<short>(events), 0},
                         {stop_fd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            return false;
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    int make_call(const Request& r, Vistrel::MessagePtr& call) {
        sd_bus* bus = client_.get();
        sd_bus_message* raw = nullptr;
        const auto [interface, member] = split_member(r.target);
        int result = 0;
        if (r.kind == "call") {
            result = sd_bus_message_new_method_call(bus, &raw, destination_.c_str(), r.path.c_str(),
                                                    interface.c_str(), member.c_str());
        } else {
            const char* method = r.kind == "get" ? "Get" : r.kind == "set" ? "Set" : "GetAll";
            result = sd_bus_message_new_method_call(bus, &raw, destination_.c_str(), r.path.c_str(),
                                                    "org.freedesktop.DBus.Properties", method);
        }
        call.reset(raw);
        if (result >= 0 && r.kind == "get_all") {
            result = sd_bus_message_append(raw, "s", r.target.c_str());
        } else if (result >= 0 && (r.kind == "get" || r.kind == "set")) {
            result = sd_bus_message_append(raw, "ss", interface.c_str(), member.c_str());
            if (result >= 0 && r.kind == "set") {
                result = append_value(raw, r.value);
            }
        }
        return result;
    }

    std::vector<Request> requests_;
    Vistrel::runner::FrameSchedule due_;
    std::vector<std::string> clear_;
    std::vector<std::string> read_back_;
    std::string destination_;
    std::string address_;
    std::uint64_t call_timeout_usec_ = 0;
    Vistrel::BusPtr client_;
    Vistrel::UniqueFd stop_fd_;  // readable once the run is over
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::size_t> queue_;
    bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Vistrel::runner::Section> Vistrel::runner::make_api_client_section(
    const json& value) {
    return std::make_unique<ApiClientSection>(value);
}
