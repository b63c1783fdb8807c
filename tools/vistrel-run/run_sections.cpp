#include "run_sections.h"

#include <exception>

#include "messages.h"
#include "sections.h"

namespace Vistrel::runner {

namespace {

// "section \"datacache\": ..." without the section naming itself again.
std::string section_text(const std::string& key, const std::string& what) {
    const std::string own = key + ": ";
    return "section \"" + key + "\": " + (what.rfind(own, 0) == 0 ? what.substr(own.size()) : what);
}

Sections::Named make_sections(const PipelineSpec& spec, const std::filesystem::path& file) {
    Sections::Named sections;
    for (const auto& [key, value] : spec.sections) {
        const SectionFactory factory = find_section(key);
        if (factory == nullptr) {
            std::vector<std::string> known = runner_keys();
            const std::vector<std::string> sections_known = section_keys();
            known.insert(known.end(), sections_known.begin(), sections_known.end());
            throw InputError(file.string() + ": unknown top-level key " + quote(key) +
                             did_you_mean(key, known) + " (the runner's keys: " +
                             joined(runner_keys()) + "; sections: " + joined(section_keys()) + ")");
        }
        try {
            sections.emplace_back(key, factory(value));
        } catch (const std::exception& e) {
            throw InputError(section_text(key, e.what()));
        }
    }
    return sections;
}

}  // namespace

Sections::Sections(const PipelineSpec& spec, const std::filesystem::path& file,
                   std::function<void()> request_stop)
    : Sections(make_sections(spec, file), std::move(request_stop)) {}

Sections::Sections(Named sections, std::function<void()> request_stop)
    : sections_(std::move(sections)), request_stop_(std::move(request_stop)) {}

template <typename Hook>
void Sections::each(const Hook& hook) {
    for (auto& [key, section] : sections_) {
        try {
            hook(*section);
        } catch (const std::exception& e) {
            throw InputError(section_text(key, e.what()));
        }
    }
}

void Sections::before_blocks(RunContext& context) {
    each([&](Section& section) { section.before_blocks(context); });
}

void Sections::before_frame(const builtin::FrameTick& tick, RunContext& context) {
    if (failure_) {
        return;
    }
    // Each frame source counts its own frames: with several, the sections act for an index
    // once, when the first source reaches it, or a file's records and requests would double.
    if (last_index_ && tick.index <= *last_index_) {
        return;
    }
    last_index_ = tick.index;
    const FrameInfo frame{tick.index, tick.time.seconds, tick.time.microseconds};
    for (auto& [key, section] : sections_) {
        try {
            section->before_frame(frame, context);
        } catch (const std::exception& e) {
            failure_ =
                "section \"" + key + "\" at frame " + std::to_string(tick.index) + ": " + e.what();
            if (request_stop_) {
                request_stop_();
            }
            return;
        }
    }
}

void Sections::throw_frame_failure() const {
    if (failure_) {
        throw InputError(*failure_);
    }
}

void Sections::after_run(RunContext& context) {
    each([&](Section& section) { section.after_run(context); });
}

}  // namespace Vistrel::runner
