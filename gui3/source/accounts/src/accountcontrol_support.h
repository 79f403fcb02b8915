// Failure paths shared by the account controls and the poller: a broken
// invariant of our own is ORVTELI_ASSERT's; a failed exchange with the
// engine ends the program at once with status 1.
#ifndef GUIACCOUNTS_ACCOUNTCONTROL_SUPPORT_H
#define GUIACCOUNTS_ACCOUNTCONTROL_SUPPORT_H

#include <guiutil/combotable.h>
#include <orvteli/assert.h>

#include <QString>

#include <string>

namespace gui {

// Writes text on standard error and ends the process with status 1 without
// running any clean-up: other threads may still use what clean-up destroys.
[[noreturn]] void engineExchangeFailed(const char* text);

// The strategy combo boxes of both windows: the encryption strategy is the
// item's index; "Always sign" (item 0) is 1, "Never sign" (item 1) is 0.
inline const guiutil::ComboTable kEncryptionStrategies{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
inline const guiutil::ComboTable kSigningStrategies{{1, 0}, {0, 1}};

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
