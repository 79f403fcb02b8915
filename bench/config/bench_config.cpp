// Reading a configuration text into the record and merging changed values
// back, timed beside the least any reader-writer must do with the same text:
// split it into lines and join them again.
#include <bench_runner.h>

#include <configfilemanager/bindings.h>
#include <configfilemanager/config_keys.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>

#include <cstdio>
#include <string>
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

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find('\n', pos);
        if (next == std::string::npos)
            next = text.size();
        lines.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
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
        auto anchor = [&] {
            std::string out = joinLines(splitLines(text));
            keep(out);
        };
        const std::string name = "configuration read + merge-write, " + std::to_string(text.size() / 1024) + " KiB";
        compare(name, ours, anchor, 4.0);

        auto mergeOnly = [&] {
            ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
            config.merge(changes, CONFIG_LINE_SEPARATOR);
            keep(config.m_text);
        };
        compare("  of which merge-write", mergeOnly, anchor);
        auto readOnly = [&] {
            ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
            std::vector<ConfigParseError> errors;
            config.parse(parsers, errors, CONFIG_LINE_SEPARATOR);
            keep(config.m_text);
        };
        compare("  of which read", readOnly, anchor);
    }
    return 0;
}
