// Helpers shared by the account controls and the poller: the strategy
// tables and the Latin-1 texts of account names.
#ifndef GUIACCOUNTS_ACCOUNTCONTROL_SUPPORT_H
#define GUIACCOUNTS_ACCOUNTCONTROL_SUPPORT_H

#include <guiutil/combotable.h>
#include <guiutil/tableutils.h>
#include <orvteli/assert.h>

#include <QString>

#include <string>

namespace gui {

// The default strategy combo boxes of both windows, in the menus' order.
inline const guiutil::ComboTable& kEncryptionStrategies = kEncryptionStrategyMenu;
inline const guiutil::ComboTable& kSigningStrategies = kSigningStrategyMenu;

inline std::string latin1(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

inline QString fromLatin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace gui

#endif
