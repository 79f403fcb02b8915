// Applying an update package, timed against the work it cannot avoid: zlib's
// raw inflate of the package and a plain copy of the same bytes into a new
// tree, made durable with one sync of the file system (the library syncs
// what it writes before it returns, so the anchor does too). The packages
// are built here. Kept files come in both forms: the keep without digest
// (no SHA-256 on either side) and the verified keep, whose required SHA-256
// check is added to the anchor (it hashes the bytes it copies the same way).
//
// Memory: the peak of one run in a child process, counted from a process
// that already ran the same work once (so library code and tables touched
// on first use are not counted) and gave its free memory back; against the
// package's inflated size, the version-file reader against load_package of
// the same bytes, and the inflater against its cap.
#include "bench_runner.h"

#include <afc/orvgic_patch_parser.h>
#include <cipherpp/hash.h>
#include <swupdate/compressor.h>
#include <swupdate/exception.h>
#include <swupdate/processor.h>
#include <swupdate/version_listing.h>
#include <supprocessor/switch_over.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <ftw.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using orvgic_patch_parser::PatchFile;
using orvgic_patch_parser::PatchToken;

// The processor reports its progress on standard error; the benchmark's own
// errors go to the stream it was started with.
int error_stream = 2;

void die(const std::string& what)
{
    dprintf(error_stream, "bench-update: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void remove_tree(const std::string& path)
{
    ::nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

void write_whole(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        die("create " + path);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0)
            die("write " + path);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bytes read_whole(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        die("stat " + path);
    bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n <= 0)
            die("read " + path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}

// Bytes that compress about as well as program files do (roughly 2:1), or
// not at all (as already compressed data).
bytes content(std::size_t size, std::uint32_t seed, bool compressible = true)
{
    std::mt19937 rng(seed);
    bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(compressible ? rng() % 23 + 'a' : rng());
    return out;
}

PatchToken token(int op, const std::string& path, int kind, int mode, const bytes* data)
{
    PatchToken t;
    t.operation = orvgic_patch_parser::patch_operation_oid(op);
    t.path.set_content(bytes(path.begin(), path.end()));
    afc::set_int(t.kind, kind);
    if (mode)
        afc::set_int(t.mode, mode);
    if (data)
        t.data.set_content(*data);
    return t;
}

PatchFile header()
{
    PatchFile doc;
    afc::set_int(doc.product, 1);
    afc::set_int(doc.old_version, 100);
    afc::set_int(doc.new_version, 101);
    afc::set_int(doc.so_id, 0x1A2);
    afc::set_int(doc.post_action, 0);
    return doc;
}

// zlib's raw inflate with the package window, into one buffer.
bytes inflate_raw(const bytes& packed, std::size_t expected)
{
    bytes out(expected);
    z_stream z{};
    if (inflateInit2(&z, -13) != Z_OK)
        die("inflateInit2");
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        die("inflate");
    return out;
}

struct file_spec {
    std::string path;
    std::size_t size;
};

struct case_data {
    std::string name;
    std::string package_path;
    std::size_t inflated = 0;
    std::vector<std::string> folders;  // created by the anchor, in order
    std::vector<file_spec> files;      // bytes written by the anchor
    std::vector<bytes> new_contents;   // the anchor's bytes of new files
    bool kept = false;                 // files are copied from the old tree
    bool verified = false;             // kept files carry a digest
};

bytes double_sha256(const std::uint8_t* data, std::size_t size)
{
    cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
    if (size)
        hash.update(data, size);
    const std::uint8_t* digest = hash.final();
    return bytes(digest, digest + hash.digestSize());
}

std::string work;

void sync_file_system(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0)
        die("syncfs " + path);
    ::close(fd);
}

void apply_ours(const case_data& c)
{
    const std::string target = work + "/new";
    {
        sw_update::processor p;
        // Handed over as the updater does: freed while it is inflated.
        p.load_package(read_whole(c.package_path));
        p.apply_package(work + "/old", target, work + "/listing");
    }
    remove_tree(target);
    ::unlink((work + "/listing").c_str());
}

void apply_anchor(const case_data& c)
{
    const std::string target = work + "/new";
    const bytes packed = read_whole(c.package_path);
    const bytes inflated = inflate_raw(packed, c.inflated);
    quorlix_bench::keep(inflated.size());
    ::mkdir(target.c_str(), 0700);
    for (const std::string& folder : c.folders)
        ::mkdir((target + "/" + folder).c_str(), 0755);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const std::string to = target + "/" + c.files[i].path;
        if (c.kept) {
            const bytes old = read_whole(work + "/old/" + c.files[i].path);
            if (c.verified)
                quorlix_bench::keep(double_sha256(old.data(), old.size()));
            write_whole(to, old.data(), old.size());
        } else {
            write_whole(to, c.new_contents[i].data(), c.new_contents[i].size());
        }
    }
    sync_file_system(target);
    remove_tree(target);
}

}  // namespace



namespace {

std::size_t vm_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::strtoul(line.c_str() + n, nullptr, 10);
    return 0;
}

// Runs fn in a child and returns the child's peak resident size in bytes
// during its second run, counted from the moment it starts: the first run
// touches what any first use touches (code, tables, the allocator's own
// state), and its free memory is given back before the second.
std::size_t peak_of(const std::function<void()>& fn)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        die("pipe");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        fn();
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t start = vm_kib("VmRSS:");
        fn();
        const std::size_t value = (vm_kib("VmHWM:") - start) * 1024;
        ssize_t ignored = ::write(pipe_fds[1], &value, sizeof value);
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::size_t value = 0;
    if (::read(pipe_fds[0], &value, sizeof value) != sizeof value)
        value = 0;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return value;
}

// Encodes doc, compresses it into work/file as c's package, notes its inflated size.
void write_package(case_data& c, PatchFile& doc, const std::string& file)
{
    bytes encoded;
    doc.encoder().encode(encoded);
    c.inflated = encoded.size();
    c.package_path = work + "/" + file;
    ::unlink(c.package_path.c_str());
    bytes packed;
    sw_update::compressor().compress(encoded, packed);
    write_whole(c.package_path, packed.data(), packed.size());
}

// A few large new files: the package carries their bytes.
case_data large_files(std::size_t total, int count, bool compressible)
{
    case_data c;
    c.name = "new files, " + std::to_string(total >> 20) + " MiB in " + std::to_string(count) +
             (compressible ? "" : ", incompressible");
    PatchFile doc = header();
    for (int i = 0; i < count; ++i) {
        const std::string path = "file" + std::to_string(i) + ".bin";
        c.new_contents.push_back(content(total / count, 7 + i, compressible));
        c.files.push_back({path, total / count});
        doc.token_list.push_back(token(3, path, 10, 0644, &c.new_contents.back()));
    }
    write_package(c, doc, "large.pkg");
    return c;
}

// Files kept from the old tree, 100 to a folder.
case_data kept_files(int count, std::size_t size, bool verified)
{
    case_data c;
    c.kept = true;
    c.verified = verified;
    c.name = std::to_string(count) + " kept files of " +
             (size >= (1 << 20) ? std::to_string(size >> 20) + " MiB"
                                : std::to_string(size >> 10) + " KiB") +
             (verified ? ", verified" : "");
    remove_tree(work + "/old");
    ::mkdir((work + "/old").c_str(), 0755);
    PatchFile doc = header();
    const bytes one = content(size, 3);
    const bytes digest = double_sha256(one.data(), one.size());
    for (int i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            const std::string folder = "d" + std::to_string(i / 100);
            ::mkdir((work + "/old/" + folder).c_str(), 0755);
            c.folders.push_back(folder);
            doc.token_list.push_back(token(9, folder, 20, 0, nullptr));
        }
        const std::string path = "d" + std::to_string(i / 100) + "/f" + std::to_string(i);
        write_whole(work + "/old/" + path, one.data(), one.size());
        c.files.push_back({path, one.size()});
        PatchToken t = token(verified ? 1 : 9, path, 10, 0, nullptr);
        if (verified)
            t.digest.set_content(digest);
        doc.token_list.push_back(t);
    }
    write_package(c, doc, "kept.pkg");
    return c;
}

// Peak memory of one application against the package's inflated size, and
// per entry (for packages of many small entries the decoded tokens and the
// tree listing, not the package's bytes, make up the peak).
void memory_row(const case_data& c)
{
    const std::size_t peak = peak_of([&] { apply_ours(c); });
    if (c.inflated < (std::size_t(64) << 10) && c.kept) {
        // A few large kept files: the package is a few hundred octets and
        // the files' bytes pass through a fixed copy buffer; what counts is
        // that the peak does not grow with them.
        std::size_t kept = 0;
        for (const file_spec& f : c.files)
            kept += f.size;
        std::printf("%-44s peak growth %7.2f MiB for %.0f MiB kept (streamed, package %zu octets)\n",
                    ("  memory: " + c.name).c_str(), peak / 1048576.0, kept / 1048576.0,
                    c.inflated);
        return;
    }
    const double ratio = static_cast<double>(peak) / static_cast<double>(c.inflated);
    std::printf("%-44s peak growth %7.1f MiB, inflated %7.1f MiB, %5.2fx  < 2.00x %s"
                " (%.0f bytes per entry)\n",
                ("  memory: " + c.name).c_str(), peak / 1048576.0, c.inflated / 1048576.0, ratio,
                ratio < 2.0 ? "ok" : "MISSED",
                static_cast<double>(peak) / static_cast<double>(c.files.size() + c.folders.size()));
}

// A version file of many short entries, as a large installation's: files
// of two- to seven-character names, 100 to a folder.
bytes version_file(int entries)
{
    PatchFile doc = header();
    for (int i = 0; i < entries; ++i) {
        if (i % 100 == 0)
            doc.token_list.push_back(token(9, "d" + std::to_string(i / 100), 20, 0, nullptr));
        doc.token_list.push_back(
            token(9, "d" + std::to_string(i / 100) + "/" + std::to_string(i % 100), 10, 0, nullptr));
    }
    bytes encoded;
    doc.encoder().encode(encoded);
    std::printf("  version file: %d entries, %.1f MiB inflated, %zu octets per entry\n", entries,
                encoded.size() / 1048576.0, encoded.size() / static_cast<std::size_t>(entries));
    bytes packed;
    sw_update::compressor().compress(encoded, packed);
    return packed;
}

double seconds_of(const std::function<void()>& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The version-file reader against load_package of the same bytes: time of
// one run each and peak memory, each handed its own copy of the bytes.
void version_reader_rows(int entries)
{
    const bytes file = version_file(entries);
    std::size_t count = 0;
    const auto load = [&] {
        sw_update::processor p;
        p.load_package(bytes(file));
        quorlix_bench::keep(p.get_new_version());
    };
    const auto read = [&] {
        sw_update::version_listing listing{bytes(file)};
        count = 0;
        for (std::size_t i = 0; i < listing.size(); ++i)
            count += listing.path(i).size() + listing.is_folder(i);
        quorlix_bench::keep(count);
    };
    // The update processor's own reader: the entries it works through.
    const auto processor_entries = [&] {
        const std::vector<version_entry> listed = version_entries(file);
        quorlix_bench::keep(listed.size());
    };
    // Timed once each after a first run of each (first touches cost both).
    load();
    read();
    processor_entries();
    const double t_load = seconds_of(load);
    const std::size_t p_load = peak_of(load);
    struct reader {
        const char* name;
        std::function<void()> run;
    };
    for (const reader& r : {reader{"version reader", read}, reader{"processor's version entries", processor_entries}}) {
        const double t = seconds_of(r.run);
        const std::size_t p = peak_of(r.run);
        const double ratio = static_cast<double>(p) / static_cast<double>(p_load);
        std::printf("%-44s %12s %12s %7.2fx\n", ("  " + std::string(r.name) + " vs load_package, time").c_str(),
                    quorlix_bench::human_time(t).c_str(), quorlix_bench::human_time(t_load).c_str(),
                    t / t_load);
        std::printf("%-44s peak %7.1f MiB, load_package %7.1f MiB, %5.2fx  < 2.00x %s\n",
                    ("  memory: " + std::string(r.name)).c_str(), p / 1048576.0, p_load / 1048576.0, ratio,
                    ratio < 2.0 ? "ok" : "MISSED");
    }
}

// A raw deflate stream of n zero octets.
bytes zeros_stream(std::size_t n)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        die("deflateInit2");
    const bytes chunk(std::size_t(1) << 20, 0);
    bytes out;
    std::uint8_t buffer[1 << 16];
    for (std::size_t done = 0; done < n;) {
        const std::size_t step = std::min(chunk.size(), n - done);
        done += step;
        z.next_in = const_cast<Bytef*>(chunk.data());
        z.avail_in = static_cast<uInt>(step);
        const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// The inflater's peak against its cap, for a stream far past the cap
// (refused) and one just under it (inflated whole), neither telling its
// size in advance.
void inflater_rows()
{
    const double cap = static_cast<double>(sw_update::max_inflated_size);
    const std::pair<const char*, std::size_t> shapes[] = {
        {"  memory: inflate 1 GiB of zeros (refused)", std::size_t(1) << 30},
        {"  memory: inflate cap - 1 MiB of zeros", sw_update::max_inflated_size - (1u << 20)},
    };
    for (const auto& shape : shapes) {
        const bytes stream = zeros_stream(shape.second);
        const std::size_t peak = peak_of([&] {
            bytes out;
            try {
                sw_update::compressor().decompress(stream, out);
            } catch (const sw_update::exception&) {
            }
        });
        const double ratio = static_cast<double>(peak) / cap;
        std::printf("%-44s peak %7.1f MiB, cap %7.1f MiB, %5.2fx  < 1.10x %s\n", shape.first,
                    peak / 1048576.0, cap / 1048576.0, ratio, ratio < 1.1 ? "ok" : "MISSED");
    }
}

// What the figures were made on.
void print_machine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, cpu = "unknown";
    while (std::getline(cpuinfo, line))
        if (line.compare(0, 10, "model name") == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
#if defined(__clang__)
    const char* compiler = "clang " __clang_version__;
#else
    const char* compiler = "g++ " __VERSION__;
#endif
    std::printf("cpu: %s\ncompiler: %s\n", cpu.c_str(), compiler);
}

}  // namespace

int main()
{
    quorlix_bench::init_from_environment();
    error_stream = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::close(null_fd);
    char folder[] = "/tmp/quorlix-bench-update-XXXXXX";
    if (!::mkdtemp(folder))
        die("mkdtemp");
    work = folder;
    ::mkdir((work + "/old").c_str(), 0755);

    // QUORLIX_BENCH_MEMORY_ONLY=1: the memory rows alone, without timing;
    // QUORLIX_BENCH_ONLY=<text>: timing only the cases whose name holds it.
    const bool memory_only = std::getenv("QUORLIX_BENCH_MEMORY_ONLY") != nullptr;
    const char* only = std::getenv("QUORLIX_BENCH_ONLY");
    const auto compare = [memory_only, only](const std::string& name,
                                             const std::function<void()>& ours,
                                             const std::function<void()>& anchor, double goal) {
        if (memory_only || (only && name.find(only) == std::string::npos))
            return quorlix_bench::Result{};
        return quorlix_bench::compare(name, ours, anchor, goal);
    };

    print_machine();
    quorlix_bench::print_header("update: applying a package");
    for (const bool compressible : {true, false}) {
        case_data c = large_files(std::size_t(100) << 20, 4, compressible);
        compare(c.name, [&] { apply_ours(c); }, [&] { apply_anchor(c); }, 1.5);
        c.new_contents.clear();
        c.new_contents.shrink_to_fit();
        // The anchor's contents are not needed for the memory row.
        memory_row(c);
    }
    double per_file[2] = {0, 0};
    const int counts[2] = {5000, 20000};
    for (int k = 0; k < 2; ++k) {
        const case_data c = kept_files(counts[k], 1024, false);
        const auto r = compare(c.name, [&] { apply_ours(c); }, [&] { apply_anchor(c); }, 1.5);
        per_file[k] = r.ours / counts[k];
        memory_row(c);
    }
    if (per_file[0] > 0 && per_file[1] > 0) {
        const double growth = per_file[1] / per_file[0];
        std::printf("%-44s %9.2f us %9.2f us %7.2fx  <= 1.30x %s\n",
                    "  cost per kept file, 5000 vs 20000", per_file[0] * 1e6, per_file[1] * 1e6,
                    growth, growth <= 1.3 ? "ok" : "MISSED");
    }
    for (const auto& shape : {std::make_pair(20000, std::size_t(1024)),
                              std::make_pair(4, std::size_t(25) << 20)}) {
        const case_data c = kept_files(shape.first, shape.second, true);
        compare(c.name, [&] { apply_ours(c); }, [&] { apply_anchor(c); }, 1.5);
        memory_row(c);
    }
    quorlix_bench::print_header("update: reading version files, inflating");
    version_reader_rows(3000000);
    inflater_rows();
    remove_tree(work);
    return 0;
}
