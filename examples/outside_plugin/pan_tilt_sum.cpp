// One block, "PanTiltSum": each pan/tilt pair on "pair_in" gives pan + tilt on "sum_out".

#include "vistrel/vistrel.h"

namespace {

// Adds the two floats of each incoming pair and publishes the sum, as a block that a host loads
// from a shared library. The constructor ties both port pointers to the declared names, process()
// uses them, and the registration function makes the type known to the registry.
struct PanTilt {
    float pan;
    float tilt;
};

class PanTiltSum : public Vistrel::Block {
  public:
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<PanTilt>("pair_in", "/prefix/well-known.ff/pt_pair"),
        Vistrel::out_port<float>("sum_out", "/prefix/well-known.f/float"),
    };

    PanTiltSum(std::string name, const Vistrel::BlockConfiguration& config)
        : Block(std::move(name), config, ports) {
        bind_port(in_, "pair_in");
        bind_port(out_, "sum_out");
    }

    bool process() override {
        // Without a trigger or a value nothing is published.
        if (const PanTilt* pair = in_->get(); in_->is_triggered() && pair != nullptr) {
            out_->set(pair->pan + pair->tilt);
        }
        return true;
    }

  private:
    Vistrel::InPort<PanTilt>* in_ = nullptr;
    Vistrel::OutPort<float>* out_ = nullptr;
};

}  // namespace

VISTREL_PLUGIN_VERSION(PAN_TILT_SUM_VERSION);

// C linkage keeps the name unmangled, and default visibility exports it even when the build hides
// symbols.
extern "C" __attribute__((visibility("default"))) int lib_register_cpp(
    Vistrel::IRegistry* registry) {
    registry->register_block<PanTiltSum>("PanTiltSum");
    return 0;
}
