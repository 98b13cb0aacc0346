#pragma once

#include <QString>

#include <utility>
#include <vector>

namespace kalvuna {

// images/index.txt: one line per picture that "Neue Bilder ergänzen" stored, the picture's key,
// a TAB and the file's name, in UTF-8 with CR LF. A file is always in place before its line is.
class ImageIndex {
public:
    explicit ImageIndex(QString programDir);

    // The address without its scheme, host and query: CDN hosts and signed queries change from
    // crawl to crawl, the path does not.
    static QString KeyOf(const QString &address);

    // Reads index.txt; false when there is none, or it cannot be read.
    bool Load();
    // Whether the key is recorded and its file is still there.
    bool Holds(const QString &key) const;
    // The highest n of the names img_<n>.jpg recorded, or -1.
    qint64 HighestNumber() const;
    // Adds a line, replacing index.txt whole. Throws Failure.
    void Record(const QString &key, const QString &fileName);
    // Drops every line that names the file, replacing index.txt whole when there was one.
    void Forget(const QString &fileName);

private:
    void Save() const;

    QString programDir_;
    std::vector<std::pair<QString, QString>> entries_;
};

// The number of an image file name img_<n>.jpg, or -1 for any other name.
qint64 ImageNumberOf(const QString &fileName);
// The highest n of the files img_<n>.jpg in the folder images, or -1.
qint64 HighestImageNumber(const QString &programDir);

} // namespace kalvuna
