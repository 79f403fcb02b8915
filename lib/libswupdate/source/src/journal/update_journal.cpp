// The update's journal: its encoding and its one reader; see the header.
#include <swupdate/update_journal.h>

#include <swupdate/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sw_update {

namespace {

constexpr char journal_head[] = "quorlix-sup-journal 1";
constexpr char restore_prefix[] = "restore ";

void append_text(byte_vector& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// One line ending in '\n' from bytes at `at`; false at the end.
bool read_line(const std::string& bytes, std::size_t& at, std::string& line)
{
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos)
        return false;
    line = bytes.substr(at, end - at);
    at = end + 1;
    return true;
}

bool all_digits(const std::string& text, std::size_t at_least, std::size_t at_most)
{
    return text.size() >= at_least && text.size() <= at_most &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// A line "<name> <length>" and the block of that length after it.
bool read_block(const std::string& bytes, std::size_t& at, const std::string& name,
                byte_vector& block)
{
    std::string line;
    if (!read_line(bytes, at, line) || line.compare(0, name.size() + 1, name + " ") != 0)
        return false;
    const std::string number = line.substr(name.size() + 1);
    if (!all_digits(number, 1, 12))
        return false;
    const std::size_t length = static_cast<std::size_t>(std::stoull(number));
    if (bytes.size() - at < length)
        return false;
    block.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return true;
}

// The journal's record, or nothing when the bytes are not one whole.
std::optional<update_journal> decode(const std::string& bytes)
{
    std::size_t at = 0;
    std::string line;
    update_journal read;
    if (!read_line(bytes, at, line) || line != journal_head || !read_line(bytes, at, line) ||
        line.compare(0, sizeof restore_prefix - 1, restore_prefix) != 0)
        return std::nullopt;
    read.restore_version = line.substr(sizeof restore_prefix - 1);
    if (!all_digits(read.restore_version, 6, std::string::npos) ||
        !read_block(bytes, at, "client", read.newer_client_list) ||
        !read_block(bytes, at, "system", read.newer_system_list) || at != bytes.size())
        return std::nullopt;
    return read;
}

// The whole of the regular file open on fd, whose status is st; false
// when a read fails. Read into the heap: runs look at the journal before
// they know their stack is of a usable size.
bool read_whole(int fd, const struct stat& st, std::string& content)
{
    content.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, &content[got], content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// What stands under name in folder: false when nothing does. A regular file
// is read whole into content (with its status in st); anything else, or a
// file that cannot be read, leaves `read` false.
bool look_at(int folder, const char* name, std::string& content, struct stat& st, bool& read)
{
    read = false;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT && errno != ENOTDIR;
    const unique_fd file(fd);
    read = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(file.get(), st, content);
    return true;
}

} // namespace

byte_vector encode_update_journal(const update_journal& journal)
{
    byte_vector bytes;
    append_text(bytes, std::string(journal_head) + "\n");
    append_text(bytes, restore_prefix + journal.restore_version + "\n");
    append_text(bytes, "client " + std::to_string(journal.newer_client_list.size()) + "\n");
    bytes.insert(bytes.end(), journal.newer_client_list.begin(), journal.newer_client_list.end());
    append_text(bytes, "system " + std::to_string(journal.newer_system_list.size()) + "\n");
    bytes.insert(bytes.end(), journal.newer_system_list.begin(), journal.newer_system_list.end());
    return bytes;
}

journal_reading read_update_journal(const std::string& client_folder)
{
    journal_reading out;
    const unique_fd folder(
        ::open(client_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        // A folder this process cannot open may still hold a journal: only a
        // missing one certainly holds none.
        if (errno != ENOENT && errno != ENOTDIR)
            out.state = journal_reading::left;
        return out;
    }
    std::string bytes;
    struct stat st {};
    bool read = false;
    if (!look_at(folder.get(), journal_file, bytes, st, read))
        return out;
    out.state = journal_reading::left;
    if (!read)
        return out;
    std::string mark;
    struct stat mark_st {};
    bool mark_read = false;
    if (look_at(folder.get(), journal_finished_file, mark, mark_st, mark_read) && mark_read &&
        mark == bytes) {
        out.state = journal_reading::finished;
        return out;
    }
    out.journal = decode(bytes);
    if (out.journal)
        out.identity = {st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return out;
}

} // namespace sw_update
