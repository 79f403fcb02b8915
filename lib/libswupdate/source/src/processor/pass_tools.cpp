// Steps the processor's passes share.
#include "processor/pass_tools.h"

#include "file/durable_io.h"

#include <swupdate/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sw_update {
namespace internal {

using orvgic_patch_parser::PatchToken;

std::string path_of(const PatchToken& token)
{
    const byte_vector& bytes = token.path.content();
    return std::string(bytes.begin(), bytes.end());
}

std::string join(const std::string& folder, const std::string& relative)
{
    return folder + "/" + relative;
}

attributes read_attributes(file_tools& tools, const std::string& path)
{
    const std::uint16_t mode = tools.get_mode(path);
    const uid_t owner = tools.get_owner(path);
    const gid_t group = tools.get_group(path);
    return {mode, owner, group};
}

void set_attributes(file_tools& tools, const std::string& path, const attributes& a)
{
    tools.set_owner(path, a.owner);
    tools.set_group(path, a.group);
    tools.set_mode(path, a.mode);
}

void make_directory_like(file_tools& tools, const std::string& from, const std::string& to)
{
    const attributes a = read_attributes(tools, from);
    tools.make_directory(to);
    set_attributes(tools, to, a);
}

void check_digest(file_tools& tools, const std::string& path, const byte_vector& expected,
                  const char* passed, const char* failed)
{
    const bool equal = tools.file_digest(path) == expected;
    std::fputs(equal ? passed : failed, stderr);
    std::fflush(stderr);
    if (!equal)
        SW_UPDATE_RAISE(error_digest_mismatch, 0, path);
}

bool copy_kept_file(const std::string& from, const std::string& to, cipherpp::Hash* hash)
{
    // A link is not a kept file (as for file_tools::copy_file), and a FIFO
    // in a file's place must not hold the pass up: it is refused below.
    const unique_fd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
        return false;
    if (source.get() < 0 && errno == ELOOP)
        SW_UPDATE_RAISE(error_copy_failed, 0, from);
    if (source.get() < 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, from);
    struct stat st;
    if (::fstat(source.get(), &st) != 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, from);
    if (!S_ISREG(st.st_mode))
        SW_UPDATE_RAISE(error_copy_failed, 0, from);
    unique_fd target(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0)
        SW_UPDATE_RAISE(error_copy_failed, errno == EEXIST ? 0 : errno, to);
    entry_created(to);

    constexpr std::size_t piece = std::size_t(128) << 10;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
        std::min<off_t>(std::max<off_t>(st.st_size, 1), static_cast<off_t>(piece))));
    // The old tree does not change during a pass: reading stops at the size
    // the file had when it was opened.
    off_t left = st.st_size;
    while (left > 0) {
        const ssize_t got = ::read(
            source.get(), buffer.data(),
            static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size()))));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SW_UPDATE_RAISE(error_copy_failed, errno, from);
        }
        if (got == 0)
            break;
        left -= got;
        if (hash)
            hash->update(buffer.data(), static_cast<std::size_t>(got));
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put =
                ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                SW_UPDATE_RAISE(error_copy_failed, errno, to);
            }
            done += static_cast<std::size_t>(put);
        }
    }
    if (::fchown(target.get(), st.st_uid, st.st_gid) != 0)
        SW_UPDATE_RAISE(error_copy_failed, 0, to);
    if (::fchmod(target.get(), st.st_mode & 07777) != 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, to);
    file_written(target.get(), to);
    if (target.close() != 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, to);
    entry_changed(to);
    return true;
}

void check_copied_digest(const std::string& from, cipherpp::Hash& hash,
                         const byte_vector& expected)
{
    std::fprintf(stderr, "check : %40s ...", from.c_str());
    const std::uint8_t* digest = hash.final();
    const bool equal = byte_vector(digest, digest + hash.digestSize()) == expected;
    std::fputs(equal ? "   passed.\n" : "   failed.\n", stderr);
    std::fflush(stderr);
    if (!equal)
        SW_UPDATE_RAISE(error_digest_mismatch, 0, from);
}

} // namespace internal
} // namespace sw_update
