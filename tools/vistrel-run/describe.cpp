// Block types described as text, one line each, or docs/blocks.md (see describe.h).

#include <algorithm>
#include <sstream>
#include <variant>

#include "describe.h"

namespace Vistrel::runner {

namespace {

using Type = BlockConfiguration::KeyRead::Type;

// Strings are quoted so that the text "true" differs from the boolean. The bool branch comes first
// because a stream would print 1 or 0. All other alternatives go through a stream with default
// formatting, so a floating value keeps six significant digits: 0.25 stays 0.25. An alternative
// added to Value has to be streamable or get its own branch.
std::string value_text(const BlockConfiguration::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, std::string>) {
                return "\"" + v + "\"";
            } else {
                std::ostringstream out;
                out << v;
                return out.str();
            }
        },
        value);
}

const char* type_text(Type type) {
    switch (type) {
        case Type::boolean:
            return "bool";
        case Type::integer:
            return "int";
        case Type::floating:
            return "float";
        case Type::string:
            return "string";
        // Catches each type without a case above, so a new enumerator shows as "any" until it gets
        // one.
        default:
            return "any";
    }
}

// The order decides: required wins, then a fallback is shown with its value, and a key with
// neither is optional.
std::string key_text(const BlockConfiguration::KeyRead& key) {
    if (key.required()) {
        return "required";
    }
    if (key.fallback) {
        return "default " + value_text(*key.fallback);
    }
    return "optional";
}

void port_lines(std::ostringstream& out, const std::vector<PortDescription>& ports,
                const std::string& indent) {
    for (const auto& p : ports) {
        // Pads the kind to a column of seven: "in" gets five spaces, "event" two. Capping the
        // length at 6 leaves at least one space and keeps the unsigned subtraction from wrapping
        // for a longer kind.
        out << indent << p.kind << std::string(7 - std::min<std::size_t>(p.kind.size(), 6), ' ')
            << p.name;
        if (!p.datatype.empty()) {
            out << "  " << p.datatype;
        }
        out << '\n';
        if (!p.note.empty()) {
            // Seven spaces, the width of the kind column, put the note right under the port's
            // name.
            out << indent << "       " << p.note << '\n';
        }
    }
}

std::string facts_text(const BlockConfiguration& facts) {
    std::string text;
    for (const auto& [key, value] : facts.values()) {
        // The separator goes before every entry but the first, giving for example: rate 50, unit
        // "ms".
        text += (text.empty() ? "" : ", ") + key + " " + value_text(value);
    }
    return text;
}

// " label a b c;" for the items' names; nothing for no items.
template <class Items, class Name>
void add_names(std::string& line, const char* label, const Items& items, const Name& name) {
    // Adding nothing at all matters to summary_line(), which tells from the line's last character
    // whether any part was added.
    if (items.empty()) {
        return;
    }
    line += std::string(" ") + label;
    for (const auto& item : items) {
        line += " " + name(item);
    }
    line += ";";
}

}  // namespace

// Ports, keys, datacache, API objects and D-Bus always get a heading, with "none" under an empty
// one, so a reader can tell nothing seen from not reported. Sample, problem, children and facts
// appear only when they apply.
std::string describe_text(const Description& d) {
    std::ostringstream out;
    out << d.type << (d.superblock ? " (superblock)" : "") << ", from " << d.origin << '\n';
    if (!d.sample.empty()) {
        out << "built from the configuration its documentation gives: " << d.sample << '\n';
    }
    // A problem does not end the report: the sections below still list what was noted before the
    // build failed.
    if (!d.problem.empty()) {
        out << "\nnot built in the sandbox: " << d.problem
            << "\n(what follows is what it did until then)\n";
    }
    out << "\nports:\n";
    if (d.ports.empty()) {
        out << "  none\n";
    }
    port_lines(out, d.ports, "  ");
    if (d.superblock) {
        out << "\nchildren:\n";
        for (const auto& child : d.children) {
            out << "  " << child.name << '\n';
            port_lines(out, child.ports, "    ");
        }
    }
    out << "\nconfiguration keys:\n";
    if (d.keys.empty()) {
        out << "  none\n";
    }
    for (const auto& key : d.keys) {
        out << "  " << key.key << "  " << type_text(key.type) << ", " << key_text(key) << '\n';
    }
    if (!d.facts.empty()) {
        out << "\nfacts from setup: " << facts_text(d.facts) << '\n';
    }
    out << "\ndatacache:\n";
    if (d.caches.empty()) {
        out << "  none\n";
    }
    for (const auto& c : d.caches) {
        out << "  /dev/datacache" << c.channel << " \"" << c.name << "\": " << c.access << '\n';
    }
    out << "\nAPI objects:\n";
    if (d.objects.empty()) {
        out << "  none\n";
    }
    for (const auto& o : d.objects) {
        out << "  " << o << '\n';
    }
    out << "\nD-Bus:\n";
    if (d.services.empty()) {
        out << "  none\n";
    }
    for (const auto& s : d.services) {
        out << "  " << s.service << '\n';
        for (const auto& use : s.uses) {
            out << "    " << use << '\n';
        }
    }
    return out.str();
}

// Each part starts with a space and ends with a semicolon, and the end of the line is tidied last.
// One input port "a" and one key "rate" make "T: in a; keys rate;", from which the final semicolon
// is removed.
std::string summary_line(const Description& d) {
    auto names = [&](const char* kind) {
        std::string text;
        for (const auto& p : d.ports) {
            if (p.kind == kind) {
                text += (text.empty() ? "" : " ") + p.name;
            }
        }
        return text;
    };
    std::string line = d.type + (d.superblock ? " (superblock)" : "") + ":";
    // The list fixes the order of the kinds, whatever order the ports come in; a port of a kind
    // not named here would not show.
    for (const char* kind : {"in", "out", "fd", "event"}) {
        if (const std::string text = names(kind); !text.empty()) {
            line += std::string(" ") + kind + " " + text + ";";
        }
    }
    add_names(line, "keys", d.keys, [](const auto& k) { return k.key; });
    add_names(line, "caches", d.caches, [](const auto& c) { return c.name; });
    add_names(line, "D-Bus", d.services, [](const auto& s) { return s.service; });
    // An object reads "path (interface, ...)", and the cut at the first space keeps the path.
    // Without a space, find() gives npos and substr() returns the whole text.
    add_names(line, "API objects", d.objects,
              [](const std::string& o) { return o.substr(0, o.find(' ')); });
    if (!d.problem.empty()) {
        line += " (not built in the sandbox)";
    }
    // The colon is still last only when no part was added and there is no problem, as the problem
    // note ends in a parenthesis. This has to come after both.
    if (line.back() == ':') {
        line += " no ports, keys, caches or services";
    }
    if (line.back() == ';') {
        line.pop_back();
    }
    return line;
}

// The result depends only on the descriptions and their order, so equal input gives equal text and
// the file can be compared as a whole. Changing any wording or spacing here changes the generated
// document.
std::string describe_markdown(const std::vector<Description>& descriptions) {
    std::ostringstream out;
    out << "# Block inventory\n\n"
        << "Every block type the plug-in registers, in registration order: its ports, the\n"
        << "configuration keys it reads, the datacache caches it opens, the API objects it\n"
        << "serves and what it does on D-Bus, as one instance built in a sandbox shows them.\n"
        << "Generated by\n"
        << "`vistrel-run --describe --markdown`; the runner tests hold it true\n"
        << "(`VISTREL_UPDATE_INVENTORY=1 ctest -R runner_test` rewrites it).\n\n"
        << "A block that follows a service's owner takes the signals it matches only from\n"
        << "the connection that owns the name: one from any other connection is dropped,\n"
        << "logged at level 4 and counted by `vistrel-run --stats`. While the owner cannot\n"
        << "be followed (the daemon refuses to tell it), every sender counts.\n";
    // A bare | would end the table cell, so "a|b" is written as "a\|b". Facts and problems pass
    // through it too, although they stand outside a table.
    auto cell = [](const std::string& text) {
        std::string escaped;
        for (const char c : text) {
            escaped += c == '|' ? std::string("\\|") : std::string(1, c);
        }
        return escaped;
    };
    for (const auto& d : descriptions) {
        out << "\n## " << d.type << (d.superblock ? " (superblock)" : "") << "\n\n";
        if (!d.problem.empty()) {
            out << "Not built in the sandbox: " << cell(d.problem) << "\n\n";
        }
        // The port table's header is written even for a block without ports; the later sections
        // are left out when empty.
        out << "| Port | Kind | Datatype | Record |\n|---|---|---|---|\n";
        for (const auto& p : d.ports) {
            // The datatype is quoted only when there is one, so an fd or event port gets an empty
            // cell and not a pair of quotes.
            out << "| " << p.name << " | " << p.kind << " | "
                << (p.datatype.empty() ? "" : "\"" + p.datatype + "\"") << " | " << cell(p.note)
                << " |\n";
        }
        if (d.superblock) {
            out << "\nChildren:";
            for (const auto& child : d.children) {
                out << " `" << child.name << "`";
            }
            out << "\n";
        }
        if (!d.keys.empty()) {
            out << "\n| Key | Type | |\n|---|---|---|\n";
            for (const auto& key : d.keys) {
                out << "| " << key.key << " | " << type_text(key.type) << " | "
                    << cell(key_text(key)) << " |\n";
            }
        }
        if (!d.facts.empty()) {
            out << "\nFacts from setup: " << cell(facts_text(d.facts)) << "\n";
        }
        if (!d.caches.empty()) {
            out << "\nDatacache:\n\n";
            for (const auto& c : d.caches) {
                out << "- `/dev/datacache" << c.channel << "` \"" << c.name << "\": " << c.access
                    << "\n";
            }
        }
        if (!d.objects.empty()) {
            out << "\nAPI objects:\n\n";
            for (const auto& o : d.objects) {
                // Only the path goes in backticks; the rest follows with its leading space. The
                // entry must contain a space: substr() throws std::out_of_range when it is given
                // npos as its start.
                out << "- `" << o.substr(0, o.find(' ')) << "`" << o.substr(o.find(' ')) << "\n";
            }
        }
        if (!d.services.empty()) {
            out << "\nD-Bus:\n\n";
            for (const auto& s : d.services) {
                out << "- " << s.service << ":";
                // All uses go on the service's own line, the first after a space and the others
                // after a semicolon: "- name: use one; use two".
                for (std::size_t k = 0; k < s.uses.size(); ++k) {
                    out << (k == 0 ? " " : "; ") << s.uses[k];
                }
                out << "\n";
            }
        }
    }
    return out.str();
}

}  // namespace Vistrel::runner
