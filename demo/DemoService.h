#pragma once

#include "loopback/LoopbackServer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

namespace kalvuna::demo {

// The built-in sample service: one account of the API on a loopback HTTPS server, with its
// images. Five pages of recent media hold 60 image addresses; each page after the first repeats
// the last two of the one before, and the third page fails once with a 503 before it answers.
// The images are JPEGs made at start, each showing its number on a colour of its own; making
// them needs a QGuiApplication.
class DemoService {
public:
    static constexpr int PageCount = 5;
    static constexpr int ImageCount = 60;
    static constexpr int PerPage = ImageCount / PageCount;
    static constexpr int RepeatedPerPage = 2;
    // The page, counted from 0, whose first request fails.
    static constexpr int FailingPage = 2;

    DemoService();

    static QString AccountId();
    static QString Token();
    // "127.0.0.1:<port>", the API host to point the program at.
    QString ApiHost() const;
    // PEM file of the CA that signed the service's certificate; lives as long as the process.
    static QString CaFile();

    // Every distinct image address, in the order the pages list them.
    const QStringList &ImageUrls() const { return imageUrls_; }
    // The bytes served for ImageUrls()[index].
    const QByteArray &ImageBytes(int index) const { return images_[index]; }
    // The Graph pages' posts, counted from 0 as the pictures are: the reel with its video, the
    // album of three, the reel without its video, the captions of 2 200 characters and none.
    static constexpr int ReelPost = 1;
    static constexpr int AlbumPost = 2;
    static constexpr int AlbumSize = 3;
    static constexpr int SilentReelPost = 5;
    static constexpr int LongCaptionPost = 6;
    static constexpr int EmptyCaptionPost = 7;
    // A post's caption (umlauts, emoji, line breaks, a TAB), its id, the reel's video address
    // and its bytes: a small MP4 kept beside the service's code.
    static QString Caption(int post);
    static QString PostId(int post);
    QString VideoUrl() const;
    static QByteArray ReelVideo();
    // What a Graph crawl lists: ImageUrls(), and with videos the reel's video after its still.
    QStringList GraphLines(bool videos) const;
    // Requests of API pages so far, the failed one included.
    int PageRequests() const { return pageRequests_; }

    loopback::LoopbackServer &Server() { return server_; }

private:
    loopback::Answer Serve(const loopback::Request &request);
    QString PageUrl(int page) const;
    QByteArray Page(int page) const;
    // The same account in the Graph API's shape: three pages, with an album, a reel with its
    // still and video, and one without its video, each with its post's id, time, permalink and
    // caption; the second page is refused once for the rate limit, with a minute to wait.
    loopback::Answer ServeGraph(const QString &target) const;

    loopback::LoopbackServer server_;
    QStringList imageUrls_;
    QList<QByteArray> images_;
    std::atomic<int> pageRequests_{0};
    std::atomic<bool> failed_{false};
    mutable std::atomic<bool> throttled_{false};
};

// A JPEG of the number on a colour of its own.
QByteArray NumberedJpeg(int number);

} // namespace kalvuna::demo
