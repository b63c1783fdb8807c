// Stored properties from outside: a file in the persistent store may be cut, corrupted or
// hostile. Reading one must either restore values that its properties allow, and that
// write back and read again unchanged, or refuse with a framework or stream error and
// restore nothing.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dbus_apis/smart_api_block.h"

namespace {

Vistrel::BlockConfiguration config() {
    Vistrel::BlockConfiguration c;
    c.set("available", true);
    c.set("default_mask_impact", 0.25);
    return c;
}

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "oracle mismatch: %s\n", what);
    std::abort();
}

bool nothing_written(const ombrix::Object& object) {
    for (const auto& implementation : object.interfaces()) {
        for (std::size_t i = 0; i < implementation->state().properties.size(); ++i) {
            if (implementation->is_written(i)) {
                return false;
            }
        }
    }
    return true;
}

std::string saved(const ombrix::Object& object) {
    std::ostringstream out;
    out << object;
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SmartApiObject object(config());
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        in >> object;
    } catch (const ombrix::exception&) {
        if (!nothing_written(object)) {
            mismatch("a refused file restored values");
        }
        return 0;
    } catch (const std::ios_base::failure&) {
        mismatch("a readable stream gave a stream failure");
    }
    const auto& b = *object.background_appearance;
    const double mask = b.get_MaskImpact();
    if (!std::isfinite(mask) || mask < 0.0 || mask > 1.0) {
        mismatch("MaskImpact restored out of its range");
    }
    if (object.scene_intelligence->is_written(0) || b.is_written(b.Available_index)) {
        mismatch("Available restored");
    }
    const std::string first = saved(object);
    SmartApiObject again(config());
    std::istringstream back(first);
    back >> again;
    if (saved(again) != first) {
        mismatch("restored values do not write back the same");
    }
    return 0;
}
