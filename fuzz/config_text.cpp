// The engine configuration text: read through the engine's key bindings
// from untrusted text, then merged back. Reading refuses values only by
// recording them; a record that was read writes back (changed keys merged
// into the text it came from) to a text that reads to the same record, and
// the merge keeps every other line before the end marker as it was.
#include "fuzz_support.h"

#include <configfilemanager/bindings.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>

#include <orvexcept/orvexcept.h>

#include <stdexcept>

namespace {

void readInto(const std::string& text, m_configuration& config)
{
    ParserMap parsers;
    bindEngineKeys(parsers, config);
    ConfigText reader(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
    reader.parse(parsers, config.m_parse_error_vector, CONFIG_LINE_SEPARATOR);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    m_configuration config;
    readInto(text, config);

    const m_configuration defaults;
    ChangedValues changed;
    try {
        collectChangedValues(config, defaults, changed);
    } catch (const mavrosi::invalid_argument&) {
        return 0; // a list element the writer cannot carry: refused, not written
    }
    ConfigText writer(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, text);
    try {
        writer.merge(changed, CONFIG_LINE_SEPARATOR);
    } catch (const mavrosi::invalid_argument&) {
        FUZZ_CHECK(writer.m_text == text, "a refused merge changed the text");
        return 0;
    }

    m_configuration reread;
    readInto(writer.m_text, reread);
    ChangedValues drift;
    collectChangedValues(reread, config, drift);
    if (!drift.empty()) {
        std::fprintf(stderr, "key %s reads back as \"%s\"\n", drift.begin()->first.c_str(),
                     drift.begin()->second.c_str());
        FUZZ_CHECK(false, "a merged text reads to another record");
    }

    // Merging nothing more changes nothing but the end marker, which is
    // already last.
    ConfigText again(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER, writer.m_text);
    again.merge(ChangedValues(), CONFIG_LINE_SEPARATOR);
    FUZZ_CHECK(again.m_text == writer.m_text, "a second merge changed the text");
    return 0;
}
