#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kalvuna::test {

// A throwaway program folder; Path() ends with "/" like ProgramDir.
class TempProgramDir {
public:
    TempProgramDir();
    QString Path() const { return dir_.path() + u'/'; }
    QString File(const QString &relative) const { return Path() + relative; }
    void Write(const QString &relative, const QByteArray &bytes) const;
    QByteArray Read(const QString &relative) const;
    bool Exists(const QString &relative) const;
    // The files in images/, hidden ones too, by name, but for the folder's lock, index.txt and hashes.txt.
    QStringList ImagesFolder() const;

private:
    QTemporaryDir dir_;
};

} // namespace kalvuna::test
