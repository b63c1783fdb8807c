// Arbitrary signal bodies through the real handlers: the optics source's day/night,
// properties and reset-done handlers and AutoRotationMonitor's PropertiesChanged handler.
// No oracle: the handlers must neither crash nor trip a sanitizer, whatever the body.
//
// Input: one byte choosing the handler, a D-Bus signature up to a NUL byte, then the values
// the body builder takes as it walks the signature. Strings are a length byte and the
// bytes, or a byte from 0xF0 on naming one of the words the handlers look for; an array is
// a count byte and its elements; a variant is a string (its signature) and its value.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "auto_rotation_monitor.h"
#include "opticsd_dbus_data_source.h"
#include "vistrel/configuration.h"
#include "vistrel/host.h"
#include "vistrel/init_tools.h"

namespace {

// The index is the text byte minus 0xF0, so the table needs all sixteen entries to cover 0xF0 to
// 0xFF. The last three can also serve as a variant's signature.
constexpr const char* kWords[16] = {"com.velk.Optics2",
                                    "com.velk.DayNight1",
                                    "com.velk.Zoom1",
                                    "ResetStatus",
                                    "CurrentLensId",
                                    "DayNightMode",
                                    "ZoomTraceEnabled",
                                    "AutoRotation",
                                    "com.velk.Positioning.AutoRotation",
                                    "ready",
                                    "day",
                                    "night",
                                    "Foo",
                                    "i",
                                    "s",
                                    "b"};

// A cursor over borrowed bytes. It is passed by reference through the builder, so that nested
// values go on where the last one stopped.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    bool empty() const { return size == 0; }
    std::uint8_t byte() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    void bytes(void* out, std::size_t n) {
        // Clearing first means a short input still gives a defined value: four bytes asked with
        // two left yield those two and then two zeros.
        std::memset(out, 0, n);
        const std::size_t k = n < size ? n : size;
        std::memcpy(out, data, k);
        data += k;
        size -= k;
    }
    std::string text() {
        const std::uint8_t b = byte();
        // Byte 0xF3 gives "ResetStatus". Below 0xF0 the length is the byte modulo 64, so 0x45 (69)
        // takes five bytes; at the end of input the zero byte gives an empty string.
        if (b >= 0xF0) {
            return kWords[b - 0xF0];
        }
        std::string s(b % 64, '\0');
        bytes(s.data(), s.size());
        return s;
    }
};

// End of the complete type that starts at `pos`, or npos.
std::size_t type_end(const std::string& sig, std::size_t pos, int depth = 0) {
    // The depth limit bounds the recursion on long runs of brackets or 'a'. A position at the end
    // means that a type was still due, as after a lone "a".
    if (pos >= sig.size() || depth > 16) {
        return std::string::npos;
    }
    const char c = sig[pos];
    if (std::strchr("ybnqiuxtdsogv", c) != nullptr) {
        return pos + 1;
    }
    // An array ends where its element type ends: in "a{sv}" the entry starting at 1 ends at 5, and
    // so does the array.
    if (c == 'a') {
        return type_end(sig, pos + 1, depth + 1);
    }
    if (c == '(' || c == '{') {
        const char close = c == '(' ? ')' : '}';
        std::size_t at = pos + 1;
        while (at < sig.size() && sig[at] != close) {
            at = type_end(sig, at, depth + 1);
            if (at == std::string::npos) {
                return at;
            }
        }
        // The closing bracket must be there with at least one member before it, so "()" and "(i"
        // are refused. The number of members in a dict entry is not checked here.
        return at < sig.size() && at > pos + 1 ? at + 1 : std::string::npos;
    }
    return std::string::npos;
}

// Declared ahead because append and append_all call each other for structs and dict entries.
int append(sd_bus_message* m, const std::string& type, Input& in, int depth);

// Splits a run of types into complete ones and appends each: "sa{sv}i" goes in as "s", "a{sv}" and
// "i". An empty run succeeds. The first failure stops it with the message half built, and the
// caller then gives the input up.
int append_all(sd_bus_message* m, const std::string& types, Input& in, int depth) {
    for (std::size_t at = 0; at < types.size();) {
        const std::size_t end = type_end(types, at);
        if (end == std::string::npos) {
            return -EINVAL;
        }
        const int r = append(m, types.substr(at, end - at), in, depth);
        if (r < 0) {
            return r;
        }
        at = end;
    }
    return 0;
}

// Expects exactly one complete type, as type_end delimits it, and returns a negative value on
// failure.
int append(sd_bus_message* m, const std::string& type, Input& in, int depth) {
    // Variants take their signatures from the input, so the length of the outer signature does not
    // bound the nesting; this limit does.
    if (depth > 8) {
        return -EINVAL;
    }
    const char c = type[0];
    switch (c) {
        case 'y': {
            const std::uint8_t v = in.byte();
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'b': {
            // sd-bus takes a boolean as an int, not as a C++ bool.
            const int v = in.byte() & 1;
            return sd_bus_message_append_basic(m, c, &v);
        }
        // Signed and unsigned types of one width share a case, since sd-bus copies the bits
        // through the pointer. The same holds for the wider ones below, where a double may turn
        // out as NaN.
        case 'n':
        case 'q': {
            std::uint16_t v;
            in.bytes(&v, sizeof v);
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'i':
        case 'u': {
            std::uint32_t v;
            in.bytes(&v, sizeof v);
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'x':
        case 't':
        case 'd': {
            std::uint64_t v;
            in.bytes(&v, sizeof v);
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 's':
        case 'o':
        case 'g': {
            // The text ends at its first NUL. One that is no valid object path or signature is
            // refused by sd-bus for 'o' or 'g', which ends the build.
            const std::string v = in.text();
            return sd_bus_message_append_basic(m, c, v.c_str());
        }
        case 'v': {
            const std::string contents = in.text();
            // A variant holds exactly one complete type: "ii" ends at 1 instead of 2 and is
            // refused, as is an empty text.
            if (type_end(contents, 0) != contents.size()) {
                return -EINVAL;
            }
            int r = sd_bus_message_open_container(m, 'v', contents.c_str());
            if (r >= 0)
                r = append(m, contents, in, depth + 1);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            return r;
        }
        case 'a': {
            const std::string element = type.substr(1);
            int r = sd_bus_message_open_container(m, 'a', element.c_str());
            // Zero to three elements. The test of r covers both a failed open and a failed
            // element.
            for (int n = in.byte() % 4; r >= 0 && n > 0; --n) {
                r = append(m, element, in, depth + 1);
            }
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            return r;
        }
        case '(':
        case '{': {
            // Cuts off the brackets, so "{sv}" becomes "sv". sd-bus names these containers 'r' and
            // 'e' rather than by their brackets.
            const std::string inner = type.substr(1, type.size() - 2);
            int r = sd_bus_message_open_container(m, c == '(' ? 'r' : 'e', inner.c_str());
            if (r >= 0)
                r = append_all(m, inner, in, depth + 1);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            return r;
        }
    }
    return -EINVAL;
}

// Takes every value it is given, so that a dangling text would be read.
class Listener : public OpticsEventListener {
  public:
    void onDayNightChanged(bool is_day) override { sum += is_day; }
    void onFocusResetDone() override { ++sum; }
    void onDayNightModeChanged(const std::string& mode) override { sum += mode.size(); }
    void onResetStatusChanged(bool ready) override { sum += ready; }
    void onCurrentLensIdChanged(std::int32_t id) override { sum += static_cast<unsigned>(id); }
    void onZoomTraceChanged(bool enabled) override { sum += enabled; }
    std::size_t sum = 0;
};

// A connection that is enough to make messages with; nothing is ever sent on it.
sd_bus* message_factory() {
    // Runs once; the bus stays for the life of the process. The other end, fds[1], is left open so
    // that the bus does not see its peer hang up.
    static sd_bus* bus = [] {
        int fds[2];
        sd_bus* b = nullptr;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&b) < 0 ||
            sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
            __builtin_trap();
        }
        return b;
    }();
    return bus;
}

AutoRotationMonitor& monitor() {
    static AutoRotationMonitor* block = [] {
        // The handlers' log entries are not what is looked at here.
        Vistrel::host::set_log_sink([](int, std::string_view, std::string_view) {});
        Vistrel::BlockConfiguration config;
        config.set("channel", 0);
        // Without a bus: nothing is read, and the handler is called here directly.
        return new AutoRotationMonitor("rotation", config, Vistrel::InitTools{});
    }();
    return *block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Called first for its side effect: the silent log sink must be in place before any handler
    // runs, also for targets that do not use the monitor.
    monitor();
    Input in{data, size};
    // Indexes kMembers and selects the handler below, so the two must stay in step. Targets 1 and
    // 3 share a signal name but go to different classes.
    const int target = in.byte() % 4;
    std::string signature;
    // The bytes 1, 's', 0, 0xF7 give target 1, the signature "s" and the value "AutoRotation".
    while (!in.empty()) {
        const char c = static_cast<char>(in.byte());
        if (c == '\0') {
            break;
        }
        signature += c;
    }
    if (signature.size() > 64) {
        return -1;
    }
    static const char* const kMembers[][2] = {
        {"com.velk.DayNight1", "DayNightChanged"},
        {"org.freedesktop.DBus.Properties", "PropertiesChanged"},
        {"com.velk.Optics2", "FocusPositionResetDone"},
        {"org.freedesktop.DBus.Properties", "PropertiesChanged"},
    };
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(message_factory(), &raw, "/com/velk/Optics", kMembers[target][0],
                                  kMembers[target][1]) < 0) {
        __builtin_trap();
    }
    Vistrel::MessagePtr m(raw);
    // The order matters: a sealed message takes no more values, an unsealed one cannot be read,
    // and the rewind puts the handler at the first value. A body that cannot be built is kept out
    // of the corpus.
    if (append_all(m.get(), signature, in, 0) < 0 || sd_bus_message_seal(m.get(), 1, 0) < 0 ||
        sd_bus_message_rewind(m.get(), 1) < 0) {
        return -1;
    }

    Listener listener;
    // The handlers are called directly, so a context and listener on the stack last long enough,
    // and each run starts with fresh ones.
    OpticsdDbusDataSource::SignalContext context{&listener, nullptr};
    switch (target) {
        case 0:
            OpticsdDbusDataSource::on_day_night_changed(m.get(), &context, nullptr);
            break;
        case 1:
            OpticsdDbusDataSource::on_properties_changed(m.get(), &context, nullptr);
            break;
        case 2:
            OpticsdDbusDataSource::on_focus_reset_done(m.get(), &context, nullptr);
            break;
        default:
            // This handler gets the monitor itself as its user data, not the signal context.
            AutoRotationMonitor::on_properties_changed(m.get(), &monitor(), nullptr);
            break;
    }
    return 0;
}
