// The redirector's configuration file from untrusted text: reading gives 0
// or -1, and a refused file leaves the record empty.
#include "fuzz_support.h"

#include <platformlog/line_queue.h>
#include <divertHijacker/config.h>
#include <divertHijacker/log.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// Path of the one temporary file made at start-up; each input overwrites it and both readers read
// it.
std::string g_path;

// Lines go nowhere: the fuzzer's output stays readable.
class QuietLines : public platformlog::LineWriter {
public:
    void write(int, const char*) override {}
};
QuietLines quiet;

void removeFile()
{
    unlink(g_path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // mkstemp replaces the six X's with a unique name and creates the file; the descriptor is
    // closed because each input reopens the file by path.
    char path[] = "/tmp/quorlix-fuzz-redir-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        std::abort();
    close(fd);
    g_path = path;
    // Registered so the file is unlinked at normal process exit.
    std::atexit(removeFile);
    redir::log_to(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        // Truncating keeps a shorter input from ending in a longer earlier one's bytes; the block
        // closes the stream so the bytes are flushed before the read.
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    redir::redirector_config record;
    const int result = redir::read_config_file(g_path, record);
    FUZZ_CHECK(result == 0 || result == -1, "reading an existing file gave another result");
    if (result == -1)
        FUZZ_CHECK(record.engine_host.empty() && record.engine_port == 0 && record.hijack_ports.empty() &&
                       record.divert_ports.empty() && record.ignore_applications.empty() &&
                       !record.redirector_key,
                   "a refused file left values in the record");

    // The process-wide values take what a good file gives.
    redir::redirector_config current;
    // A known port before loading shows whether a file without ports keeps it: such a file must
    // leave {25}, one listing ports must replace it.
    current.hijack_ports = {25};
    if (redir::load_config(g_path, current) == 0) {
        FUZZ_CHECK(current.engine_host == record.engine_host && current.engine_port == record.engine_port,
                   "load_config took other values than the file's");
        if (!record.hijack_ports.empty())
            FUZZ_CHECK(current.hijack_ports == record.hijack_ports, "load_config kept old ports");
        else
            FUZZ_CHECK(current.hijack_ports == std::vector<std::uint16_t>{25}, "load_config dropped ports");
    }
    return 0;
}
