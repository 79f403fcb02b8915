// Parsing the engine's account-list reply.
#include <guiaccounts/accountlist.h>

#include <guichannel/transformer_interface.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

// The reply is a comma-separated list of "state:address" items, and each becomes an (address,
// state) pair. For example, "S1:a$b,S2:c" gives ("a.b","S1") and ("c","S2"). A null text throws,
// while an empty text yields an empty list.
void parseAccountList(AccountList& list, const char* text)
{
    list.clear();
    if (text == nullptr)
        throw std::runtime_error("Account list has wrong format....");
    const std::string reply(text);
    if (reply.empty())
        return;

    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type comma = reply.find(',', pos);
        const std::string item = reply.substr(
            pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // An empty item, as in a trailing comma or ",,", throws. The list keeps the entries parsed
        // before it.
        if (item.empty())
            throw std::runtime_error("Account list has wrong format....");
        // The split is at the first colon, so any later colons stay in the address.
        const std::string::size_type colon = item.find(':');
        if (colon == std::string::npos)
            throw std::runtime_error("Account list has wrong format (missing ':')...");
        std::string address = item.substr(colon + 1);
        for (char& c : address)
            if (c == '$')
                c = '.';
        list.emplace_back(std::move(address), item.substr(0, colon));
        if (comma == std::string::npos)
            return;
        pos = comma + 1;
    }
}

// True if any account is creating or renewing keys.
bool keyCreationPending(const AccountList& list)
{
    for (const auto& entry : list)
        if (entry.second == AccountState::CREATION_KEYS || entry.second == AccountState::RENEWAL_KEYS)
            return true;
    return false;
}

bool isAccountListReply(int code)
{
    // Only REPLY_OK counts as a list; any other code is logged and refused.
    if (code == REPLY_OK)
        return true;
    std::cout << "Account list not read: quorlix-mail answered " << code << "." << std::endl;
    return false;
}
