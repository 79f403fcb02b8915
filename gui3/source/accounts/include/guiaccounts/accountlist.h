// The engine's account list: the reply to CMD_ACCOUNT_STATUS, its parser and
// the certificate state codes of the accounts.
//
// The reply is one line of "code:address" items separated by single commas;
// the engine writes every "." of an address as "$". The text comes from
// outside the program, so the parser refuses anything else with an
// exception and never reads past the text.
#ifndef GUIACCOUNTS_ACCOUNTLIST_H
#define GUIACCOUNTS_ACCOUNTLIST_H

#include <string>
#include <utility>
#include <vector>

// Entries in the order of the reply: (address, state code).
typedef std::vector<std::pair<std::string, std::string>> AccountList;

// The certificate state codes the engine reports.
namespace AccountState {
inline constexpr const char* CREATION_KEYS = "C0";
inline constexpr const char* CREATION_SENT = "C1";
inline constexpr const char* CREATION_WAITING = "C2";
inline constexpr const char* ACTIVE = "CK";
inline constexpr const char* RENEWAL_KEYS = "T0";
inline constexpr const char* RENEWAL_SENT = "T1";
inline constexpr const char* RENEWAL_WAITING = "T2";
inline constexpr const char* REVOCATION_WAITING = "R2";
inline constexpr const char* REVOKED = "RK";
inline constexpr const char* UNKNOWN = "Un";
}  // namespace AccountState

// Empties list, then fills it from text (NUL-terminated; null counts as a
// format error). Throws std::runtime_error "Account list has wrong
// format...." for an empty item (a comma at either end or two in a row) and
// "Account list has wrong format (missing ':')..." for an item without a
// colon; the entries before the bad item stay in list.
void parseAccountList(AccountList& list, const char* text);

// True when code (the reply code of CMD_ACCOUNT_STATUS) is REPLY_OK, so the
// reply carries the account list. Any other code is an error reply: a line
// saying so goes to standard output and the caller keeps the list it has.
bool isAccountListReply(int code);

// True when some entry's code is exactly C0 or T0: keys are being made.
bool keyCreationPending(const AccountList& list);

#endif  // GUIACCOUNTS_ACCOUNTLIST_H
