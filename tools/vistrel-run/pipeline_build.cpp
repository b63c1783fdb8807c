/*
 * Builds a pipeline from a parsed PipelineSpec. load_plugins fills the registry, in which
 * add_blocks looks up the block types, and wire needs the blocks that add_blocks put in the
 * pipeline, so the three are called in that order. wire sends both the file's connections and its
 * recorded outputs through connect. Exceptions from adding or connecting blocks are caught where
 * the place in the file is known and thrown again as InputError with that place in front.
 * end_if_bus_silent follows each block added, so a silent bus stops the build early.
 */
#include "pipeline_build.h"

#include "messages.h"
#include "plugin_path.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/host.h"
#include "vistrel/log.h"
#include "vistrel/pstore.h"

namespace Vistrel::runner {

namespace {

// Connects an output to an input; a recorder gets an input of the output's datatype.
void connect(runtime::Pipeline& pipeline, const PortRef& from, const PortRef& to,
             const std::string& where) {
    const auto no_block = [&](const std::string& name) {
        std::vector<std::string> names;
        for (const Block* block : pipeline.blocks()) {
            names.push_back(block->get_name());
        }
        return InputError(where + ": no block " + quote(name) + did_you_mean(name, names));
    };
    Block* source = pipeline.find(from.block);
    if (source == nullptr) {
        throw no_block(from.block);
    }
    Block* target = pipeline.find(to.block);
    if (target == nullptr) {
        throw no_block(to.block);
    }
    OutPortInternal* out = source->get_outport(from.port);
    if (out == nullptr) {
        const auto outputs = source->get_outport_names();
        throw InputError(where + ": block " + quote(from.block) + " has no output " +
                         quote(from.port) + did_you_mean(from.port, outputs) +
                         " (its outputs: " + joined(outputs) + ")");
    }
    // Has to come before the lookup of the input below: a Recorder that lacks the named input gets
    // it here with the output's datatype, and the lookup then finds it. An input that exists
    // already is left as it is and must pass the datatype test like that of another block.
    if (auto* recorder = dynamic_cast<builtin::Recorder*>(target);
        recorder != nullptr && recorder->get_inport(to.port) == nullptr) {
        try {
            recorder->add_input(to.port, out->get_datatype(), from.block, from.port);
        } catch (const std::exception& e) {
            throw InputError(where + ": cannot record " + from.text() + ": " + e.what());
        }
    }
    InPortInternal* in = target->get_inport(to.port);
    if (in == nullptr) {
        const auto inputs = target->get_inport_names();
        throw InputError(where + ": block " + quote(to.block) + " has no input " + quote(to.port) +
                         did_you_mean(to.port, inputs) + " (its inputs: " + joined(inputs) + ")");
    }
    if (!(in->get_datatype() == out->get_datatype())) {
        throw InputError(where + ": " + from.text() + " carries \"" + out->get_datatype().id() +
                         "\" but " + to.text() + " takes \"" + in->get_datatype().id() + "\"");
    }
    try {
        pipeline.connect(from.block, from.port, to.block, to.port);
    } catch (const std::exception& e) {
        throw InputError(where + ": " + e.what());
    }
}

}  // namespace

std::vector<std::string> load_plugins(runtime::Registry& registry, const Options& options,
                                      const PipelineSpec& spec, const std::filesystem::path& file) {
    // value_or keeps a list the file gives even when it is empty, so an empty "plugins" loads
    // nothing, and neither --plugin nor the default steps in.
    std::vector<std::string> plugins =
        spec.plugins.value_or(std::vector<std::string>{options.plugin.value_or(default_plugin())});
    if (options.plugin && spec.plugins) {
        const host::BlockContext runner_context(kRunnerName);
        logger(2, "--plugin %s is not used: %s", options.plugin->c_str(),
               spec.plugins->empty() ? "the file's \"plugins\" is empty, so no plug-in is loaded"
                                     : "the file names its own \"plugins\"");
    }
    // Stays empty when the file or --plugin chose the plug-ins; only for the default is there
    // something to tell load_plugin about where the name came from.
    const std::string named_by = spec.plugins || options.plugin ? "" : default_plugin_named_by();
    for (const auto& plugin : plugins) {
        load_plugin(registry, plugin, file.parent_path(), named_by);
    }
    return plugins;
}

void end_if_bus_silent(std::chrono::steady_clock::time_point began, const std::string& what) {
    Bus* bus = get_tools().bus;
    if (bus == nullptr) {
        return;
    }
    // With a time-out of 2,000,000 microseconds, a step of 1.9 s skips the check of the daemon and
    // one of 2 s makes it.
    if (std::chrono::steady_clock::now() - began >=
        std::chrono::microseconds(bus->timeout_usec())) {
        host::check_bus_daemon(bus, what);
    }
    // Read whether or not the check above ran, so trouble reported after a quick step ends the run
    // too.
    if (const std::string trouble = host::bus_trouble(bus); !trouble.empty()) {
        throw InputError(trouble);
    }
}

void report_unusable_entries() {
    const host::BlockContext context(kRunnerName);
    for (const std::string& entry : pstore().take_unusable()) {
        logger(2, "%s; the configured defaults were taken instead", entry.c_str());
    }
}

void check_store() {
    try {
        pstore().check();
    } catch (const std::exception& e) {
        throw InputError(e.what());
    }
}

void add_blocks(runtime::Pipeline& pipeline, const runtime::Registry& registry,
                const PipelineSpec& spec, const std::vector<std::string>& plugins,
                const std::filesystem::path& file) {
    bool has_source = false;
    for (std::size_t k = 0; k < spec.blocks.size(); ++k) {
        const BlockSpec& block = spec.blocks[k];
        const std::string where = "blocks[" + std::to_string(k) + "] " + quote(block.name);
        if (!registry.contains(block.type)) {
            throw InputError(
                where + ": unknown block type " + quote(block.type) +
                did_you_mean(block.type, registry.type_names()) +
                " (known: " + joined(registry.type_names()) + ")" +
                (plugins.empty() ? "; \"plugins\" is empty, so no plug-in is loaded" : ""));
        }
        const std::string what = "block " + quote(block.name) + " (" + block.type + ")";
        // Started anew for each block, so that end_if_bus_silent judges the time of this one alone
        // and not the sum of many quick ones.
        const auto began = std::chrono::steady_clock::now();
        try {
            pipeline.add(block.type, block.name, block.config);
        } catch (const std::exception& e) {
            // The bus may be what made the block fail, so its trouble, if there is some, follows
            // the block's own message in brackets.
            const std::string trouble = host::bus_trouble(get_tools().bus);
            throw InputError(what + ": " + e.what() +
                             (trouble.empty() ? "" : " (" + trouble + ")"));
        }
        end_if_bus_silent(began, what + ": a bus call");
        has_source = has_source || block.type == "FrameSource";
    }
    // One of the two must be there to end the run. Asked after the loop, since the source may be
    // the last block of the file.
    if (!has_source && !spec.duration_ms) {
        throw InputError(file.string() +
                         ": nothing ends the run: add a FrameSource block or \"duration_ms\"");
    }
}

void wire(runtime::Pipeline& pipeline, const PipelineSpec& spec) {
    for (std::size_t k = 0; k < spec.connections.size(); ++k) {
        connect(pipeline, spec.connections[k].from, spec.connections[k].to,
                "connections[" + std::to_string(k) + "]");
    }

    std::vector<PortRef> recorded = spec.record;
    if (spec.record_all) {
        for (Block* block : pipeline.blocks()) {
            if (dynamic_cast<builtin::Recorder*>(block) != nullptr) {
                continue;
            }
            for (const auto& port : block->get_outport_names()) {
                const OutPortInternal* out = block->get_outport(port);
                // With "all", an output whose datatype has an empty signature is passed over
                // without an error; one named in "record" still goes to connect.
                if (out != nullptr && !out->get_datatype().signature().empty()) {
                    recorded.push_back({block->get_name(), port});
                }
            }
        }
    }
    // With nothing to record no recorder is added, and a block of the file may then be called
    // "record".
    if (recorded.empty()) {
        return;
    }
    if (pipeline.find("record") != nullptr) {
        throw InputError("\"record\": a block named \"record\" exists already");
    }
    pipeline.add("Recorder", "record");
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        const std::string where =
            spec.record_all ? "\"record\": \"all\"" : "record[" + std::to_string(k) + "]";
        // The recorder's input is named after the output's text, and connect adds it when it is
        // not there yet.
        connect(pipeline, recorded[k], {"record", recorded[k].text()}, where);
    }
}

}  // namespace Vistrel::runner
