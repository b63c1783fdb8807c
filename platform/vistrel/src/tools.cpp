#include "vistrel/debug.h"
#include "vistrel/host.h"
#include "vistrel/init_tools.h"

namespace Vistrel {

namespace {

InitTools g_tools;

// Used while the host has not installed a sink of its own.
class DiscardingSink : public DebugSink {
  public:
    void set(std::string_view, DebugValue) override {}
};

}  // namespace

const InitTools& get_tools() {
    return g_tools;
}

DebugSink& debug_data() {
    static DiscardingSink discard;
    return g_tools.debug != nullptr ? *g_tools.debug : discard;
}

namespace host {

void set_tools(const InitTools& tools) {
    g_tools = tools;
}

}  // namespace host
}  // namespace Vistrel
