// The strategies a recipient or an account is handled by, with the order
// the windows' menus offer them in.
//
// A strategy is stored in the records (AddressStrategy::strategy, an
// account's defaults) as the number the configuration text uses: the
// enumerators carry those numbers, which therefore never change. The menu
// order is another matter: the signing menus offer "Always Sign" first.
#ifndef CONFIGFILEMANAGER_STRATEGIES_H
#define CONFIGFILEMANAGER_STRATEGIES_H

#include <array>

// Numbers as in the text: "refuse" 0, "warn" 1, "try" 2, "never" 3.
enum class EncryptionStrategy : int { Refuse = 0, Warn = 1, Try = 2, Never = 3 };
// Numbers as in the text: "never" 0, "always" 1.
enum class SigningStrategy : int { Never = 0, Always = 1 };

// The menus' items, first item first.
inline constexpr std::array<EncryptionStrategy, 4> kEncryptionMenuOrder{
    EncryptionStrategy::Refuse, EncryptionStrategy::Warn, EncryptionStrategy::Try,
    EncryptionStrategy::Never};
inline constexpr std::array<SigningStrategy, 2> kSigningMenuOrder{SigningStrategy::Always,
                                                                 SigningStrategy::Never};

#endif  // CONFIGFILEMANAGER_STRATEGIES_H
