// The account-list parser on untrusted replies: it refuses with
// std::runtime_error or gives entries whose texts come from the reply, and a
// list written back in the reply's form ("." as "$") parses to the same
// entries.
#include "fuzz_support.h"

#include <guiaccounts/accountlist.h>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size); // up to the first zero byte
    AccountList list;
    try {
        parseAccountList(list, text.c_str());
    } catch (const std::runtime_error&) {
        return 0;
    }
    (void)keyCreationPending(list);
    std::size_t total = 0;
    for (const auto& entry : list)
        total += entry.first.size() + entry.second.size();
    FUZZ_CHECK(total <= size, "entries hold more than the reply");

    // Written back as the engine writes it, the list reads the same.
    std::string reply;
    for (const auto& entry : list) {
        if (!reply.empty())
            reply += ',';
        std::string address = entry.first;
        for (char& c : address)
            if (c == '.')
                c = '$';
        reply += entry.second + ":" + address;
    }
    AccountList again;
    try {
        parseAccountList(again, reply.c_str());
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(list.empty(), "a list written back is refused");
        return 0;
    }
    FUZZ_CHECK(again == list, "a list written back reads differently");
    return 0;
}
