#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>

namespace kalvuna {

class StopSignal;

struct UrlDownloadOptions {
    // PEM file of certificate authorities to trust instead of the system's roots (tests); empty: the system's roots.
    QString replaceRootsCaFile;
    // PEM file of certificate authorities trusted in addition to those above; empty: none.
    QString extraCaFile{};
    // Seconds that connecting may take.
    long connectTimeoutSeconds = 30;
    // A connection that stays slower than this many bytes per second for lowSpeedSeconds fails
    // its downloads; total silence as well. Downloads that share an HTTP/2 connection share it.
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 30;
    long maxRedirects = 10;
    // Open connections to one host at most, and so downloads in flight to a host on HTTP/1.1
    // (and to one whose first answer has not come yet).
    long maxConnectionsPerHost = 8;
    // Downloads in flight at most, in all and per host; an HTTP/2 host may carry all of them. Each
    // connection stays within the streams its server allows (libcurl reads SETTINGS_MAX_CONCURRENT_STREAMS
    // and opens another connection, up to maxConnectionsPerHost, when one is full), so a server
    // that allows 100 gets one connection, as a browser would use. No more downloads wait for a
    // connection than one connection was seen to carry: a new one takes them on before it has read
    // its server's SETTINGS, and so stays within them.
    int maxInFlight = 100;
    // A body beyond this fails, so that an endless one cannot fill the disk.
    qint64 maxFileBytes = 1LL << 30;
    // Bytes held for works, in all downloads: a body (or head) that would go past it is stored as
    // it came, not worked on. 100 pictures of 15 MiB held whole took 1.6 GB.
    qint64 maxHeldForWorkBytes = qint64(64) << 20;
};

// The URL-to-file download service on the transfer layer. Transfers run on the event loop and
// share one pool of open connections, so consecutive downloads from one host reuse them.
// Follows redirects, honours the usual proxy environment variables, and accepts only http and
// https, for redirects as well.
class UrlDownloader {
public:
    enum Result {
        Ok = 0,
        NotAnAddress,   // no explicit http or https address
        TransferFailed, // name, connection, TLS, redirect, time-out or protocol failure
        HttpError,      // final status outside 2xx: an error page, or no resource
        Incomplete,     // fewer bytes than announced
        FileFailed,     // the temporary file cannot be made or written, or not renamed
        Unavailable,    // libcurl could not be set up
        TooLarge,       // more than maxFileBytes
        DiskFull,       // the temporary file could not be made or written: no space left
        Empty,          // a 2xx answer without a byte ("leere Antwort"): no picture, nothing stored
    };
    using Done = std::function<void(Result)>;
    // How a download ended; with Ok, the SHA-256 (32 bytes) of the bytes as the file holds them, and
    // whether the work was done on them.
    struct Stored {
        Result result = Unavailable;
        QByteArray sha256;
        bool worked = false;
    };
    using Finished = std::function<void(const Stored &)>;
    // Turns a body held in memory into what the file gets; `apply` runs off the window's thread and
    // must touch nothing that thread owns.
    struct Work {
        std::function<QByteArray(QByteArray body)> apply;
        // Where only the body's first bytes change: given the bytes received so far, how many first
        // bytes `apply` takes (what follows goes to the file after its result, as it came, and is
        // never held whole); 0 while it needs more; below 0 when `apply` would leave the body as
        // it came, which is then streamed. Runs on the window's thread, so it must be quick. Empty:
        // `apply` takes the whole body.
        std::function<qsizetype(QByteArrayView received)> head;

        Work() = default;
        Work(std::nullptr_t) {}
        template <typename F>
        requires std::is_invocable_r_v<QByteArray, F, QByteArray> Work(F f) : apply(std::move(f)) {}
        explicit operator bool() const { return bool(apply); }
    };
    // A body beyond this is not held for the work: it goes to the file as it came.
    static constexpr qint64 MaxWorkedBytes = qint64(16) << 20;

    explicit UrlDownloader(UrlDownloadOptions options = {});
    ~UrlDownloader();
    UrlDownloader(const UrlDownloader &) = delete;
    UrlDownloader &operator=(const UrlDownloader &) = delete;

    // Starts fetching the address into the file; done is called from the event loop once it
    // has ended, also for a failure found before anything was sent. The body goes to a
    // temporary file beside the target, which replaces the target only once complete; on any
    // failure the target is left as it was and the temporary file is removed.
    void Start(const QString &address, const QString &filePath, Done done);
    // The same, with the hash of what was written. With a work, the body is held in memory, handed
    // to it on a thread of a small pool once complete, and what it returns is written to the
    // temporary file before that replaces the target; without one, it is streamed to the file.
    void StartStoring(const QString &address, const QString &filePath, Finished finished, Work work = nullptr);
    // Drops every download not yet ended: their done is never called, their temporary files go.
    void DropAll();
    // Called when a server has room for another download while no download has reported: its
    // transfer has ended and the body is being worked on, or requests to an HTTP/2 server have
    // gone out. Empty: not called.
    void OnRoom(std::function<void()> room);
    int Running() const;
    // Milliseconds since any download running received a byte, or since they began; 0 while none
    // runs.
    qint64 SilentMs() const;
    // Whether a download of the address may start now: the limit of all downloads in flight, and
    // that of its host, which its first answer sets (HTTP/2 or not).
    bool HasRoomFor(const QString &address) const;
    // The most bytes held for works at once since the downloader was made.
    qint64 MostHeldForWork() const;

    // One download from start to end, the event loop running meanwhile. Throws Stopped when
    // the stop comes first; the transfer is then dropped.
    Result DownloadToFile(const QString &address, const QString &filePath, const StopSignal *stop = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kalvuna
