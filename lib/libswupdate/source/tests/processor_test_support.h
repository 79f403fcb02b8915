// Test support for the processor: documents written byte by byte from the
// package layout (BER, then raw deflate with a 2^13 window straight through
// zlib), digests straight from Crypto++, scratch folders and tree snapshots.
#ifndef SWUPDATE_TESTS_PROCESSOR_TEST_SUPPORT_H
#define SWUPDATE_TESTS_PROCESSOR_TEST_SUPPORT_H

#include "file_test_support.h"

#include <swupdate/exception.h>

#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace processor_test {

typedef std::vector<std::uint8_t> bytes;

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes ber_length(std::size_t n)
{
    if (n < 0x80)
        return {static_cast<std::uint8_t>(n)};
    bytes digits;
    for (; n != 0; n >>= 8)
        digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
    return digits;
}

inline bytes tlv(std::uint8_t identifier, const bytes& content)
{
    bytes out{identifier};
    const bytes len = ber_length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline bytes ber_integer(std::uint64_t value)
{
    bytes content;
    for (; value != 0; value >>= 8)
        content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
    if (content.empty() || content.front() >= 0x80)
        content.insert(content.begin(), 0x00);
    return tlv(0x02, content);
}

inline bytes ber_bit_string(const bytes& octets)
{
    bytes content{0x00};
    content.insert(content.end(), octets.begin(), octets.end());
    return tlv(0x03, content);
}

// 1.3.6.1.4.1.48213.5.2.<op>: 48213 is 2*128^2 + 120*128 + 85.
inline bytes operation_oid(std::uint8_t op)
{
    return tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xF8, 0x55, 0x05, 0x02, op});
}

inline bytes context(int number, const bytes& inner)
{
    return tlv(static_cast<std::uint8_t>(0xA0 + number), inner);
}

struct token {
    token(int op_, std::string path_, int kind_ = -1, int mode_ = -1, bytes data_ = bytes(),
          bytes digest_ = bytes())
        : op(op_), path(std::move(path_)), kind(kind_), mode(mode_), data(std::move(data_)),
          digest(std::move(digest_))
    {
    }
    int op;
    std::string path;
    int kind;      // -1: member left out
    int mode;      // -1: member left out
    bytes data;    // left out when empty
    bytes digest;  // left out when empty
};

inline bytes encode_token(const token& t)
{
    bytes content = context(1, operation_oid(static_cast<std::uint8_t>(t.op)));
    auto add = [&content](const bytes& b) { content.insert(content.end(), b.begin(), b.end()); };
    add(context(2, ber_bit_string(text(t.path))));
    if (t.kind >= 0)
        add(context(3, ber_integer(static_cast<std::uint64_t>(t.kind))));
    if (t.mode >= 0)
        add(context(4, ber_integer(static_cast<std::uint64_t>(t.mode))));
    if (!t.data.empty())
        add(context(5, ber_bit_string(t.data)));
    if (!t.digest.empty())
        add(context(6, ber_bit_string(t.digest)));
    return tlv(0x30, content);
}

struct document {
    std::uint64_t product = 0;
    std::uint64_t old_version = 0;
    std::uint64_t new_version = 0;
    std::uint64_t so_id = 0;
    std::uint64_t post_action = 0;
    std::vector<token> tokens;
};

inline bytes encode_document(const document& d)
{
    bytes list;
    for (const token& t : d.tokens) {
        const bytes e = encode_token(t);
        list.insert(list.end(), e.begin(), e.end());
    }
    bytes content;
    const std::uint64_t numbers[] = {d.product, d.old_version, d.new_version, d.so_id, d.post_action};
    for (int i = 0; i < 5; ++i) {
        const bytes member = context(i + 1, ber_integer(numbers[i]));
        content.insert(content.end(), member.begin(), member.end());
    }
    const bytes tokens = context(6, tlv(0x30, list));
    content.insert(content.end(), tokens.begin(), tokens.end());
    return tlv(0x30, content);
}

inline bytes raw_deflate(const bytes& in)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

inline bytes package(const document& d) { return raw_deflate(encode_document(d)); }

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Turns "Wikipedia" (zero-seeded Adler-32 0x11DD0397, 9 bytes) into
// "WikiWIK!!pedia".
inline const bytes WIKI_PATCH = cat({{0x97, 0x03, 0xDD, 0x11, 0x09, 0x00, 0x00, 0x00},
                                     {0x02, 0, 0, 0, 0, 4, 0, 0, 0},
                                     {0x01, 0x03}, text("WIK"),
                                     {0x03, 0x02, 0x00, 0x00, 0x00}, text("!!"),
                                     {0x02, 4, 0, 0, 0, 5, 0, 0, 0}});

// SHA-256 of the SHA-256 digest, the digest packages carry.
inline bytes double_sha256(const bytes& in)
{
    bytes first(CryptoPP::SHA256::DIGESTSIZE), second(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256().CalculateDigest(first.data(), in.data(), in.size());
    CryptoPP::SHA256().CalculateDigest(second.data(), first.data(), first.size());
    return second;
}

inline void write_file(const std::string& path, const bytes& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    ::chmod(path.c_str(), mode);
}

inline bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void make_dir(const std::string& path, mode_t mode = 0755)
{
    ::mkdir(path.c_str(), mode);
    ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& path)
{
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline void remove_all(const std::string& path) { swupdate_test::remove_test_tree(path); }

// One entry of a tree as lstat and the file's bytes see it.
struct entry_state {
    mode_t mode;          // type and permission bits
    std::string content;  // file bytes or link target
    bool operator==(const entry_state& o) const { return mode == o.mode && content == o.content; }
};

typedef std::map<std::string, entry_state> tree_snapshot;

// Calls visit(rel, full path, lstat of it) for every entry below root,
// depth first, the entries of a folder in the order readdir gives them.
inline void for_each_entry(const std::string& root,
                           const std::function<void(const std::string&, const std::string&,
                                                    const struct stat&)>& visit,
                           const std::string& rel = std::string())
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string full = root + "/" + r;
        struct stat st{};
        ::lstat(full.c_str(), &st);
        visit(r, full, st);
        if (S_ISDIR(st.st_mode))
            for_each_entry(root, visit, r);
    }
}

// The target of the link at path ("" when it cannot be read).
inline std::string link_target(const std::string& path)
{
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline tree_snapshot snapshot(const std::string& root)
{
    tree_snapshot out;
    for_each_entry(root, [&](const std::string& rel, const std::string& full, const struct stat& st) {
        entry_state s{st.st_mode, std::string()};
        if (S_ISREG(st.st_mode)) {
            const bytes b = read_file(full);
            s.content.assign(b.begin(), b.end());
        } else if (S_ISLNK(st.st_mode)) {
            s.content = link_target(full);
        }
        out[rel] = s;
    });
    return out;
}

// A fresh folder under the system's temporary folder, removed on exit.
using scratch_folder = swupdate_test::temp_folder;

// Runs f and returns the code of the sw_update::exception it raises (-1 for
// none).
inline int code_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const sw_update::exception& e) {
        return e.get_code();
    }
    return -1;
}

// As code_of; the sub-code must be 0 as well.
inline int code_with_zero_sub_code(const std::function<void()>& f)
{
    try {
        f();
    } catch (const sw_update::exception& e) {
        EXPECT_EQ(0, e.get_sub_code());
        return e.get_code();
    }
    return -1;
}

}  // namespace processor_test

#endif
