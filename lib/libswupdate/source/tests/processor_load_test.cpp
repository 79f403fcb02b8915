// The processor facade, its factory and loading of documents.
#include "processor_test_support.h"

#include <swupdate/processor.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

using namespace processor_test;

namespace {

class processor_without_implementation : public sw_update::processor {
public:
    processor_without_implementation() : sw_update::processor(nullptr) {}
};

}  // namespace

TEST(ProcessorFacade, WithoutImplementationEveryOperationRaisesOne)
{
    processor_without_implementation p;
    const bytes none;
    const std::vector<std::function<void()>> operations = {
        [&] { p.get_so_id(); },
        [&] { p.get_product(); },
        [&] { p.get_post_action(); },
        [&] { p.get_old_version(); },
        [&] { p.get_new_version(); },
        [&] { p.apply_package("a", "b", "c"); },
        [&] { p.check_files("a"); },
        [&] { p.copy_files("a", "b"); },
        [&] { p.delete_files("a"); },
        [&] { p.replace_files("a", "b"); },
        [&] { p.load_package(none); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, code_with_zero_sub_code(operations[i]));
    }
}

TEST(ProcessorFacade, FactoryMakesOnlyIdZero)
{
    EXPECT_EQ(13, code_with_zero_sub_code([] { sw_update::create_processor_implementation(1); }));
    EXPECT_EQ(13, code_with_zero_sub_code([] { sw_update::create_processor_implementation(-1); }));
    std::unique_ptr<sw_update::processor_interface> made(sw_update::create_processor_implementation(0));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(0, made->get_new_version());
}

TEST(ProcessorLoad, EmptyProcessorHasZerosAndNoEntries)
{
    scratch_folder scratch;
    sw_update::processor p;
    EXPECT_EQ(0, p.get_so_id());
    EXPECT_EQ(0, p.get_product());
    EXPECT_EQ(0, p.get_post_action());
    EXPECT_EQ(0, p.get_old_version());
    EXPECT_EQ(0, p.get_new_version());
    // No entries: the passes touch nothing, not even a missing folder.
    p.check_files(scratch / "missing");
    p.copy_files(scratch / "missing", scratch / "other");
    p.delete_files(scratch / "missing");
    p.replace_files(scratch / "missing", scratch / "other");
    EXPECT_TRUE(snapshot(scratch.path()).empty());
}

TEST(ProcessorLoad, ReadsNumbersAndAppendsTokensOfASecondDocument)
{
    scratch_folder scratch;
    write_file(scratch / "a", text("a"));

    document first;
    first.product = 0x12345;
    first.old_version = 100;
    first.new_version = 101;
    first.so_id = 0x7FFFFFFF;
    first.post_action = 3;
    first.tokens = {{9, "a", 10}};
    document second;
    second.new_version = 102;
    second.tokens = {{9, "b", 10}};

    sw_update::processor p;
    p.load_package(package(first));
    EXPECT_EQ(0x12345, p.get_product());
    EXPECT_EQ(100, p.get_old_version());
    EXPECT_EQ(101, p.get_new_version());
    EXPECT_EQ(0x7FFFFFFF, p.get_so_id());
    EXPECT_EQ(3, p.get_post_action());
    p.check_files(scratch.path());

    // The second load (its bytes handed over and freed) keeps "a" and adds
    // "b", which is missing.
    bytes with_trailing = package(second);
    with_trailing.insert(with_trailing.end(), {0xDE, 0xAD});
    p.load_package(std::move(with_trailing));
    EXPECT_TRUE(with_trailing.empty());
    EXPECT_EQ(102, p.get_new_version());
    EXPECT_EQ(0, p.get_product());
    testing::internal::CaptureStderr();
    EXPECT_EQ(408, code_with_zero_sub_code([&] { p.check_files(scratch.path()); }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("/a ...   passed.\n"));
    EXPECT_NE(std::string::npos, log.find("/b ...   failed.\n"));
}

TEST(ProcessorLoad, RejectsDocumentsThatDoNotDecodeOrLeaveTheTree)
{
    // Five numbers, optionally followed by a token list, written by hand.
    auto numbers_then = [](const bytes& rest) {
        bytes content;
        for (int i = 1; i <= 5; ++i) {
            const bytes member = context(i, ber_integer(1));
            content.insert(content.end(), member.begin(), member.end());
        }
        content.insert(content.end(), rest.begin(), rest.end());
        return raw_deflate(tlv(0x30, content));
    };
    const bytes without_token_list = numbers_then(bytes());
    const bytes token_without_path =
        numbers_then(context(6, tlv(0x30, tlv(0x30, context(1, operation_oid(9))))));
    auto with_path = [](const std::string& path) {
        document d;
        d.tokens = {{9, "fine", 10}, {9, path, 10}};
        return package(d);
    };

    struct bad_case {
        const char* name;
        bytes data;
        int code;
    };
    const std::vector<bad_case> cases = {
        {"reserved deflate block", {0xFF, 0xFF, 0xFF}, 501},
        {"plain text", raw_deflate(text("not a document")), 401},
        {"no token_list", without_token_list, 401},
        {"token without path", token_without_path, 401},
        {"parent component", with_path("../outside"), 401},
        {"parent inside", with_path("a/../../outside"), 401},
        {"absolute", with_path("/etc/passwd"), 401},
        {"empty", with_path(""), 401},
        {"empty component", with_path("a//b"), 401},
        {"dot component", with_path("./a"), 401},
        {"trailing slash", with_path("a/"), 401},
        {"zero byte", with_path(std::string("a\0/../../x", 10)), 401},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        sw_update::processor p;
        EXPECT_EQ(c.code, code_with_zero_sub_code([&] { p.load_package(c.data); }));
        // Handed over, the bytes are refused the same way and freed.
        sw_update::processor taking;
        bytes data = c.data;
        EXPECT_EQ(c.code, code_with_zero_sub_code([&] { taking.load_package(std::move(data)); }));
        EXPECT_TRUE(data.empty());
    }
}

// Octets the stream holds after the document (more than the room the
// document's length asks for) are inflated and checked: trailing octets
// change nothing, a damaged block after the document is still refused.
TEST(ProcessorLoad, StreamAfterTheDocumentIsInflatedAndChecked)
{
    document d;
    d.new_version = 7;
    d.tokens = {{9, "a", 10}};
    const bytes encoded = encode_document(d);
    bytes with_tail = encoded;
    with_tail.insert(with_tail.end(), 200000, 0);
    // The document, flushed to a block boundary, then a block of the
    // reserved type.
    z_stream z{};
    ASSERT_EQ(Z_OK, deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY));
    bytes damaged(encoded.size() + 64);
    z.next_in = const_cast<Bytef*>(encoded.data());
    z.avail_in = static_cast<uInt>(encoded.size());
    z.next_out = damaged.data();
    z.avail_out = static_cast<uInt>(damaged.size());
    ASSERT_EQ(Z_OK, deflate(&z, Z_FULL_FLUSH));
    damaged.resize(z.total_out);
    deflateEnd(&z);
    damaged.insert(damaged.end(), {0xFF, 0xFF, 0xFF});

    // A document whose own length says less than it holds: the decoder
    // reads on past that length, so all of it must be there.
    ASSERT_LT(encoded[1], 0x80);
    bytes short_length = encoded;
    short_length[1] = 10;

    scratch_folder scratch;
    write_file(scratch / "a", text("a"));
    for (const bytes& document : {with_tail, short_length}) {
        sw_update::processor p;
        p.load_package(raw_deflate(document));
        EXPECT_EQ(7, p.get_new_version());
        p.check_files(scratch.path());
    }
    sw_update::processor refused;
    EXPECT_EQ(501, code_with_zero_sub_code([&] { refused.load_package(damaged); }));
}
