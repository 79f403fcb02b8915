// Reading a configuration text into the record and merging changed values
// back, timed beside a plain key=value reader and merger of the same text
// done on views: the least any reader-writer must do with it.
#include <bench_runner.h>

#include <configfilemanager/bindings.h>
#include <configfilemanager/config_keys.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using quorlix_bench::compare;
using quorlix_bench::keep;

// An engine configuration as the engine writes it: a comment before each
// key, every written key with its value, some keys the program does not
// know, all of it repeated (later lines win) to the given size.
std::string engineText(std::size_t atLeast)
{
    const m_configuration defaults;
    std::string block;
    for (ConfigKey key : engineWrittenKeys()) {
        block += "# " + configKeyName(key) + ": set by the administrator\n";
        block += configKeyName(key) + "=" + engineValueText(key, defaults) + "\n";
    }
    block += "TR_SYSLOG=yes\nTR_VPT_PORTMAP=1:2   # not the program's\n\n";
    std::string text;
    while (text.size() < atLeast)
        text += block;
    return text + CONFIG_END_MARKER + "\n";
}

// A plain key=value read done on views: every line split at its first "="
// (up to a "#" comment), the key trimmed, the value kept as a view; later
// lines win.
using Views = std::unordered_map<std::string_view, std::string_view>;

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

template <class Visit>
void eachLine(std::string_view text, Visit visit)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find('\n', pos);
        if (next == std::string_view::npos)
            next = text.size();
        if (!visit(text.substr(pos, next - pos)))
            return;
        pos = next + 1;
    }
}

// Key and value of a line; false for a comment, the end marker or a line
// without "=".
bool splitView(std::string_view line, std::string_view& key, std::string_view& value, bool& end)
{
    if (line.compare(0, std::strlen(CONFIG_END_MARKER), CONFIG_END_MARKER) == 0) {
        end = true;
        return false;
    }
    const std::size_t comment = line.find('#');
    if (comment != std::string_view::npos)
        line = line.substr(0, comment);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    key = trimmed(line.substr(0, eq));
    value = line.substr(eq + 1);
    return !key.empty();
}

void plainRead(const std::string& text, Views& values)
{
    values.clear();
    bool end = false;
    eachLine(text, [&](std::string_view line) {
        std::string_view key, value;
        if (splitView(line, key, value, end))
            values[key] = value;
        return !end;
    });
}

// The merge on views: each changed key's last line rewritten with its
// comment kept, missing keys appended, the end marker last.
std::string plainMerge(const std::string& text, const ChangedValues& changes)
{
    std::unordered_map<std::string_view, std::size_t> lastLine;
    std::size_t index = 0;
    bool end = false;
    eachLine(text, [&](std::string_view line) {
        std::string_view key, value;
        if (splitView(line, key, value, end) && changes.count(std::string(key)) != 0)
            lastLine[key] = index;
        ++index;
        return !end;
    });
    std::string out;
    out.reserve(text.size() + 256);
    index = 0;
    end = false;
    eachLine(text, [&](std::string_view line) {
        std::string_view key, value;
        const bool keyed = splitView(line, key, value, end);
        if (end)
            return false;
        const auto last = keyed ? lastLine.find(key) : lastLine.end();
        if (last != lastLine.end() && last->second == index) {
            out.append(key);
            out += '=';
            out += changes.at(std::string(key));
            const std::size_t comment = line.find('#');
            if (comment != std::string_view::npos)
                out.append(line.substr(comment));
        } else {
            out.append(line);
        }
        out += '\n';
        ++index;
        return true;
    });
    for (const auto& change : changes) {
        if (lastLine.count(change.first) == 0) {
            out += change.first;
            out += '=';
            out += change.second;
            out += '\n';
        }
    }
    out += CONFIG_END_MARKER;
    out += '\n';
    return out;
}

}  // namespace

int main()
{
    quorlix_bench::init_from_environment();
    quorlix_bench::print_header("configuration");

    for (std::size_t size : {4096u, 65536u}) {
        const std::string text = engineText(size);
        m_configuration changedRecord;
        changedRecord.m_timeout = 7200;
        changedRecord.m_server_timeout = 45;
        changedRecord.m_primary_mail_addr = "user@example.com";
        ChangedValues changes;
        collectChangedValues(changedRecord, m_configuration(), changes);

        // The model binds its keys once and reads each text through them.
        m_configuration record;
        ParserMap parsers;
        bindEngineKeys(parsers, record);
        auto ours = [&] {
            ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
            std::vector<ConfigParseError> errors;
            config.parse(parsers, errors, CONFIG_LINE_SEPARATOR);
            config.merge(changes, CONFIG_LINE_SEPARATOR);
            keep(config.m_text);
        };
        // The anchor reads the same text into views and merges the same
        // changes; both give the same merged text.
        Views values;
        auto anchor = [&] {
            plainRead(text, values);
            keep(values);
            std::string out = plainMerge(text, changes);
            keep(out);
        };
        {
            ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
            config.merge(changes, CONFIG_LINE_SEPARATOR);
            if (config.m_text != plainMerge(text, changes)) {
                std::fprintf(stderr, "the anchor's merge differs from ours\n");
                return 1;
            }
        }
        const std::string name = "configuration read + merge-write, " + std::to_string(text.size() / 1024) + " KiB";
        compare(name, ours, anchor, 2.0);

        auto mergeOnly = [&] {
            ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
            config.merge(changes, CONFIG_LINE_SEPARATOR);
            keep(config.m_text);
        };
        compare("  of which merge-write", mergeOnly, [&] { keep(plainMerge(text, changes)); });
        auto readOnly = [&] {
            ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
            std::vector<ConfigParseError> errors;
            config.parse(parsers, errors, CONFIG_LINE_SEPARATOR);
            keep(config.m_text);
        };
        compare("  of which read", readOnly, [&] { plainRead(text, values); keep(values); });
    }
    return 0;
}
