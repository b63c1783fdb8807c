// Frame-metadata maps through OpticsInboundFrameInject::process, several frames per input:
// only std::out_of_range "unordered_map::at" may leave it, and what it publishes is held
// against the block's rules, kept here on their own.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_optics_data_source.h"
#include "optics_inbound.h"
#include "vistrel/port.h"

namespace {

// Reads the fuzzer's bytes; zeros once they run out.
class Input {
  public:
    // The bytes are borrowed, not copied, so the buffer must outlive this object.
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Bytes are taken one by one, so a value cut off by the end of input has zeros in its last
    // bytes. The memcpy into T avoids a misaligned read; T must be trivially copyable.
    template <class T>
    T raw() {
        std::uint8_t bytes[sizeof(T)] = {};
        for (auto& b : bytes) {
            b = byte();
        }
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The first four keys share their index with kept, in_source and the first four outs, so their
// order must not change. The picking code takes a byte modulo 7, the length of this table.
const char* const kKeys[] = {"dioptre", "magnification", "efl", "f_number", "ir_cut", "other", ""};

// The type is drawn without regard to the key, so a key the block looks for often carries a value
// of the wrong type.
frame_metadata_value value_of(Input& in) {
    switch (in.byte() % 5) {
        case 0: {
            std::string text(in.byte() % 16, '\0');
            for (auto& c : text) {
                c = static_cast<char>(in.byte());
            }
            return text;
        }
        case 1:
            return in.raw<float>();
        case 2:
            return in.raw<std::int32_t>();
        case 3: {
            std::vector<float> values(in.byte() % 8);
            for (auto& v : values) {
                v = in.raw<float>();
            }
            return values;
        }
        default: {
            std::vector<std::int32_t> values(in.byte() % 8);
            for (auto& v : values) {
                v = in.raw<std::int32_t>();
            }
            return values;
        }
    }
}

bool same(float a, float b) {
    // The bitwise compare tells 0.0f from -0.0f, which == would not; two NaNs count as the same
    // whatever their bits.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FileOpticsDataSource source;
    // The block is given a pointer to source, which is declared first and so destroyed after it.
    OpticsInboundFrameInject block("opticsd_inbound", Vistrel::BlockConfiguration{}, &source);
    Vistrel::OutPort<frame_metadata> metadata("test.meta_data_in",
                                              Vistrel::Datatype("frame-metadata"));
    Vistrel::InPortInternal& in = *block.get_inport("meta_data_in");
    in.connect(&metadata);
    const char* const names[] = {"dioptre_out",  "magnification_out",  "efl_out",
                                 "f_number_out", "f_number_range_out", "ir_cut_state_out"};
    Vistrel::OutPortInternal* outs[6];
    for (int i = 0; i < 6; ++i) {
        outs[i] = block.get_outport(names[i]);
    }
    // The oracle's own memory of what was published.
    std::optional<float> kept[4];
    // These memories last across the frames of one input, as the block and source do, because
    // publishing depends on earlier frames.
    std::optional<bool> kept_ir_cut;

    Input input(data, size);
    for (int frame = 0; frame < 8 && !input.empty(); ++frame) {
        frame_metadata map;
        const int entries = input.byte() % 8;
        for (int e = 0; e < entries; ++e) {
            const char* key = kKeys[input.byte() % 7];
            // A key drawn twice overwrites its earlier value, so the map may hold fewer entries
            // than were drawn.
            map[key] = value_of(input);
        }
        std::uint64_t before[6];
        for (int i = 0; i < 6; ++i) {
            before[i] = outs[i]->generation();
        }
        std::uint64_t expected[6] = {};
        bool missing = false;
        // Keys are taken in order up to the first absent one, and those before it still count.
        // With dioptre and efl alone, a new dioptre is expected out, magnification is missing and
        // efl is never reached.
        for (int k = 0; k < 4 && !missing; ++k) {
            const auto it = map.find(kKeys[k]);
            if (it == map.end()) {
                missing = true;
                break;
            }
            const float* v = std::get_if<float>(&it->second);
            // A wrong type is skipped without counting as missing, and an equal value is not
            // published again. NaN equals nothing, so it is expected out every time; -0.0f after
            // 0.0f is equal, so the old value stays.
            if (v == nullptr || (kept[k] && *kept[k] == *v)) {
                continue;
            }
            kept[k] = *v;
            ++expected[k];
            // A new f-number is published twice: as the plain value and as the range.
            if (k == 3) {
                ++expected[4];
            }
        }
        if (!missing) {
            const auto it = map.find("ir_cut");
            if (it == map.end()) {
                missing = true;
            } else if (const auto* i = std::get_if<std::int32_t>(&it->second)) {
                // What counts is the truth value: 1 followed by 2 publishes once, while a first 0
                // does publish, since nothing was kept before.
                if (!kept_ir_cut || *kept_ir_cut != (*i != 0)) {
                    kept_ir_cut = *i != 0;
                    ++expected[5];
                }
            }
        }

        metadata.set(map);
        try {
            block.process();
            check(!missing);
        } catch (const std::out_of_range& e) {
            check(missing && std::strcmp(e.what(), "unordered_map::at") == 0);
        }
        in.consume();
        for (int i = 0; i < 6; ++i) {
            // The exact count is held, even after a throw, so a lost publication fails as surely
            // as a surplus one.
            check(outs[i]->generation() - before[i] == expected[i]);
        }
        for (int k = 0; k < 4; ++k) {
            if (expected[k] != 0) {
                check(same(*static_cast<const float*>(outs[k]->data()), *kept[k]));
            }
        }
        // The file source keeps exactly what was published.
        const std::optional<double>* in_source[] = {&source.dioptre, &source.magnification,
                                                    &source.efl, &source.f_number};
        // This is compared on every frame, also when nothing was published. A float widened to
        // double and cast back keeps its value, so the cast loses nothing.
        for (int k = 0; k < 4; ++k) {
            check(in_source[k]->has_value() == kept[k].has_value());
            if (kept[k]) {
                check(same(static_cast<float>(**in_source[k]), *kept[k]));
            }
        }
        check(source.ir_cut == kept_ir_cut);
        if (expected[4] != 0) {
            const auto& range = *static_cast<const f_number_range*>(outs[4]->data());
            // A single f-number fills the whole range: 2.8 gives 2.8 for f_min, f_max and f_best.
            check(same(range.f_min, *kept[3]) && same(range.f_max, *kept[3]) &&
                  same(range.f_best, *kept[3]) && range.f_diffraction == 0.0f);
        }
        if (expected[5] != 0) {
            check(*static_cast<const bool*>(outs[5]->data()) == *kept_ir_cut);
        }
        // getMagnification answers the last injected magnification.
        check(kept[1].has_value() == source.getMagnification().has_value());
    }
    return 0;
}
