#include "app/KnownPosts.h"

#include "crawler/GraphPage.h"
#include "downloader/ImageIndex.h"
#include "platform/Failure.h"
#include "platform/files/TextFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace kalvuna {

namespace {

QString FailedPostsPath(const QString &programDir)
{
    return programDir + QStringLiteral("tmp/failed_posts.txt");
}

constexpr qint64 MaxFailedPostsBytes = qint64(16) << 20;

} // namespace

QList<PagePost> PostsOfGraphPage(const QString &pageText, bool videos)
{
    const QJsonObject answer = QJsonDocument::fromJson(pageText.toUtf8()).object();
    QList<PagePost> posts;
    for (const QJsonValue &medium : answer.value(QStringLiteral("data")).toArray()) {
        // Each medium alone through the page's own rules, so that its lines are the list's.
        QJsonObject single;
        single.insert(QStringLiteral("data"), QJsonArray{medium});
        PagePost post{.postId = medium.toObject().value(QStringLiteral("id")).toString(), .addresses = {}};
        // An id is a line of tmp/failed_posts.txt: one with a control character is none.
        if (std::any_of(post.postId.begin(), post.postId.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; }) ||
            post.postId.size() > 256)
            post.postId.clear();
        try {
            post.addresses =
                ParseGraphPage(QString::fromUtf8(QJsonDocument(single).toJson(QJsonDocument::Compact)), videos).images;
        } catch (const Failure &) {}
        posts << post;
    }
    return posts;
}

QList<PagePost> PostsOfLines(const QStringList &lines)
{
    QList<PagePost> posts;
    for (const QString &line : lines)
        posts << PagePost{.postId = line, .addresses = {line}};
    return posts;
}

QList<PagePost> PostsJustRead(CrawlApi api, bool videos, const LineBuffer &workBuffer, const LineBuffer &resultList,
                              qsizetype found, bool oneMedium)
{
    if (api == CrawlApi::Graph) {
        const QString text = workBuffer.Text();
        return PostsOfGraphPage(oneMedium ? GraphMediumAsPage(text) : text, videos);
    }
    QStringList lines;
    for (qsizetype i = resultList.Count() - found; i < resultList.Count(); ++i)
        lines << resultList.Line(i);
    return PostsOfLines(lines);
}

bool LineIsKnown(const ImageIndex &index, const QString &address)
{
    // A picture the user removed is known too: it is not fetched again, so it is no reason to walk on.
    // So is one whose file a copy of the folder gave another time or inode: else the first daily
    // run after a move would walk the whole account.
    const ImageIndex::State state = index.Find(ImageIndex::KeyOf(address)).state;
    return state == ImageIndex::State::Held || state == ImageIndex::State::Removed || state == ImageIndex::State::Check;
}

KnownStop::KnownStop(int inARow, std::function<bool(const QString &address)> known, QSet<QString> failedPosts,
                     QSet<QString> covered)
    : inARow_(inARow), known_(std::move(known)), unlisted_(std::move(failedPosts)), covered_(std::move(covered))
{}

bool KnownStop::PageRead(const QList<PagePost> &posts)
{
    for (const PagePost &post : posts) {
        unlisted_.remove(post.postId);
        // A post without an id cannot be told from another: it neither counts nor breaks the run.
        if (post.postId.isEmpty() || counted_.contains(post.postId))
            continue;
        counted_.insert(post.postId);
        const bool known =
            covered_.contains(post.postId) || std::all_of(post.addresses.begin(), post.addresses.end(), known_);
        run_ = known ? run_ + 1 : 0;
        if (run_ >= inARow_)
            reached_ = true;
    }
    return inARow_ > 0 && reached_ && unlisted_.isEmpty();
}

FailedPosts LoadFailedPosts(const QString &programDir)
{
    FailedPosts posts;
    const QString path = FailedPostsPath(programDir);
    if (!QFileInfo(path).isFile())
        return posts;
    try {
        for (const QString &line : DecodeText(ReadFileBytes(path, MaxFailedPostsBytes)).split(QStringLiteral("\r\n"))) {
            const QString id = line.section(u'\t', 0, 0);
            if (!id.isEmpty())
                posts.insert(id, line.section(u'\t', 1, 1));
        }
    } catch (const Failure &) {}
    return posts;
}

namespace {

QString FailedLine(const QString &id, const QString &page)
{
    // A page with a control character would tear the line: the post is then asked by its id.
    const bool pageFits =
        std::none_of(page.begin(), page.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    return id + (page.isEmpty() || !pageFits ? QString() : u'\t' + page) + QStringLiteral("\r\n");
}

bool AllKnown(const PagePost &post, const std::function<bool(const QString &)> &known)
{
    return std::all_of(post.addresses.begin(), post.addresses.end(), known);
}

} // namespace

void ListUnknownPosts(const QString &programDir, const QList<PagePost> &posts,
                      const std::function<bool(const QString &)> &known)
{
    QString text;
    for (const PagePost &post : posts) {
        if (!post.postId.isEmpty() && !AllKnown(post, known))
            text += FailedLine(post.postId, post.page);
    }
    if (!text.isEmpty())
        AppendTextFile(FailedPostsPath(programDir), text);
}

void UpdateFailedPosts(const QString &programDir, const QList<PagePost> &seen,
                       const std::function<bool(const QString &)> &known, bool walkedAll, const QSet<QString> &gone)
{
    FailedPosts failed = walkedAll ? FailedPosts{} : LoadFailedPosts(programDir);
    for (const QString &id : gone)
        failed.remove(id);
    for (const PagePost &post : seen) {
        if (post.postId.isEmpty())
            continue;
        if (AllKnown(post, known))
            failed.remove(post.postId);
        else if (!post.page.isEmpty() || !failed.contains(post.postId))
            failed.insert(post.postId, post.page);
    }
    const QString path = FailedPostsPath(programDir);
    if (failed.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QStringList sorted = failed.keys();
    sorted.sort();
    QString text;
    for (const QString &id : sorted)
        text += FailedLine(id, failed.value(id));
    ReplaceTextFile(path, text);
}

} // namespace kalvuna
