/*
 * A program folder for tests, built on a QTemporaryDir that is removed together with the object.
 * Paths are joined onto Path(). Writes truncate the file and end the test on failure, while a file
 * that cannot be read gives empty bytes.
 */
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace kalvuna::test {

TempProgramDir::TempProgramDir()
{
    // Ending the test here keeps later steps from running against a folder that does not exist.
    if (!dir_.isValid())
        qFatal("no temporary folder");
}

void TempProgramDir::Write(const QString &relative, const QByteArray &bytes) const
{
    QFile file(File(relative));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

QByteArray TempProgramDir::Read(const QString &relative) const
{
    QFile file(File(relative));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool TempProgramDir::Exists(const QString &relative) const
{
    return QFileInfo::exists(File(relative));
}

QStringList TempProgramDir::ImagesFolder() const
{
    QStringList names =
        QDir(File(QStringLiteral("images"))).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    // removeOne drops only the first match, which is enough because names within one folder are
    // unique.
    names.removeOne(QStringLiteral(".kalvuna.lock"));
    names.removeOne(QStringLiteral("index.txt"));
    names.removeOne(QStringLiteral("hashes.txt"));
    return names;
}

} // namespace kalvuna::test
