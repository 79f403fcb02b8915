// File names between the windows and the bytes that name a file: the
// engine, the settings file and the profile functions get a path in the
// file system's own encoding, so that a name with letters outside Latin-1
// reaches the very file it names, and never a name with characters lost.
#ifndef GUISHELL_FILENAMES_H
#define GUISHELL_FILENAMES_H

#include <QFile>
#include <QString>

#include <optional>
#include <string>

namespace gui {

// The path's bytes; nullopt when the file system's encoding cannot carry
// the text unchanged (such a name names no file that can exist).
inline std::optional<std::string> fileNameBytes(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    if (QFile::decodeName(bytes) != path)
        return std::nullopt;
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The text of a path stored as bytes.
inline QString fileNameText(const std::string& bytes)
{
    return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace gui

#endif  // GUISHELL_FILENAMES_H
