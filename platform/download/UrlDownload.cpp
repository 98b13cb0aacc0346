#include "platform/download/UrlDownload.h"

#include "platform/Stop.h"
#include "platform/WorkPool.h"
#include "platform/files/ContentHash.h"
#include "platform/files/FileReplacement.h"
#include "platform/net/Curl.h"
#include "platform/net/TransferLoop.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kalvuna {

namespace {

// An error page is read and dropped, so that the connection stays usable for the next line;
// a longer one is not worth the wait.
constexpr qint64 MaxDroppedBytes = 1 << 20;
// A body without a work held up to this, to be written off the window's thread; 100 of them in
// the pool at most. Not more: with 256 KiB, 100 bodies of 1 MiB that outgrew the hold together
// held the window's thread 46-70 ms while they wrote what they had held.
constexpr qint64 MaxHeldBytes = 64 << 10;
// Bytes of streamed bodies held, in all, while the pool has not made their files yet: the window's
// thread waits for a file only beyond it.
constexpr qint64 MaxAwaitingBytes = 16 << 20;
// A work's head is looked for in the body's first MiB only, since each chunk walks what came so
// far; past it, the body is held whole for the work, as one without a head.
constexpr qsizetype MaxHeadBytes = 1 << 20;

// libcurl would guess "http://" for text without a scheme and look the text up as a host name;
// only an explicit http or https address is fetched.
bool IsWebAddress(const QByteArray &url)
{
    if (url.contains('\0'))
        return false; // the C string would silently end early and name another resource
    const net::UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    const QByteArray scheme = net::UrlPart(parsed.get(), CURLUPART_SCHEME);
    return scheme == "http" || scheme == "https";
}

// "scheme://host:port" of an address, what downloads to one server share; empty for no address.
QByteArray ServerOf(const QByteArray &url)
{
    const net::UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    return net::UrlPart(parsed.get(), CURLUPART_SCHEME) + "://" + net::UrlPart(parsed.get(), CURLUPART_HOST) + ':' +
           net::UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// What the downloads to one server have shown of it.
struct Server {
    int running = 0;
    // Its first answer came over HTTP/2: one connection carries many downloads.
    bool multiplexed = false;
    struct Connection {
        // Downloads whose request has gone out on it and whose transfer has not ended.
        int streams = 0;
        // An answer came on it, and so its server's SETTINGS, which come first.
        bool answered = false;
    };
    // By "local address:port"; kept when its last download ends, so that it stays answered.
    std::map<QByteArray, Connection> connections;
    // The most streams seen on one connection: the server's limit once a connection was full.
    // Counted between socket events only, when every download libcurl has ended has reported:
    // within one, the next request may go out before the transfer it follows has been reported.
    int mostStreams = 0;

    void Leave(const QByteArray &connection)
    {
        const auto found = connections.find(connection);
        if (found != connections.end())
            --found->second.streams;
    }
    // How many downloads may run: those whose request has gone out, and as many waiting for a
    // connection as may. libcurl 7.88 gives a connection whose SETTINGS it has not read yet as
    // many streams as it assumes a server allows (100), and it closes a connection on which a
    // stream is refused. So no connection may be given more than one was seen to carry: the
    // waiting double as long as the connections take them all.
    int MayRun(int atFirst) const
    {
        int sent = 0;
        int fresh = 0;
        for (const auto &[name, connection] : connections) {
            sent += connection.streams;
            if (!connection.answered)
                fresh = std::max(fresh, connection.streams);
        }
        return sent + std::max(mostStreams, atFirst) - fresh;
    }
};

// The file a download writes, and the hash of every byte written to it: the one place the bytes
// of a stored file pass, so that the hash is of the file as placed. Shared with the work in hand;
// dropped before its commit, the temporary file goes.
struct Output {
    FileReplacement file;
    Sha256 hash;
    QString target;
    // The errno value of the file's creation, -1 before it. The pool makes the file as the
    // download starts and places it once it is complete: a call in the folder can wait for the
    // disk's other writes, 190 ms under a load of large pictures, and the window's thread makes
    // none of them. Bytes that come before the file are held for it (Download::WriteOn).
    int openError = -1;
    std::mutex opening;
    // Set once openError is.
    std::atomic<bool> opened{false};
    // The pool placed it as a new file: a drop before its report takes it away again.
    std::atomic<bool> placedNew{false};
    // Set while the pool works on the body's head: every later write waits for its result, which
    // comes first in the file. Guarded by `opening`.
    bool headPending = false;
    int headError = 0;
    std::condition_variable headWritten;
    // Not while the head is pending.
    std::atomic<bool> headed{true};

    int Open()
    {
        const std::lock_guard lock(opening);
        if (openError < 0) {
            openError = file.OpenUnnamed(target, 0666).Error();
            opened.store(true, std::memory_order_release);
        }
        return openError;
    }
    // Whether a write would find the file made and its head written, without waiting for them.
    bool Ready() const { return opened.load(std::memory_order_acquire) && headed.load(std::memory_order_acquire); }
    // On the window's thread, before the head's work is started.
    void AwaitHead()
    {
        const std::lock_guard lock(opening);
        headPending = true;
        headed.store(false, std::memory_order_release);
    }
    // The worked head, or the error that took its place: the writes that wait for it go on.
    void PutHead(int error, QByteArrayView bytes)
    {
        if (!error)
            error = Open();
        if (!error)
            error = file.Write(bytes).Error();
        if (!error)
            hash.Update(bytes);
        {
            const std::lock_guard lock(opening);
            headError = error;
            headPending = false;
            headed.store(true, std::memory_order_release);
        }
        headWritten.notify_all();
    }
    int Put(QByteArrayView bytes)
    {
        if (const int error = Open())
            return error;
        {
            // The head's work began before this write (the pool begins pieces in order), so it ends.
            std::unique_lock lock(opening);
            headWritten.wait(lock, [this] { return !headPending; });
            if (headError)
                return headError;
        }
        if (const int error = file.Write(bytes).Error())
            return error;
        hash.Update(bytes);
        return 0;
    }
};

// The works of one downloader in the pool, the making of its files among them, begun or not. A
// drop waits until none is left, so that once it has returned no temporary file of a dropped
// download is left in the folder (whose lock the command then lets go of); a work not begun
// before a drop is skipped.
struct Works {
    std::mutex mutex;
    std::condition_variable ended;
    int inHand = 0;
    // Counts the drops: a work of an earlier count belongs to a dropped download.
    quint64 drops = 0;
    // Bytes of streamed bodies held because the pool had not made their files yet, until they
    // are written: the window's thread waits for a file only beyond MaxAwaitingBytes.
    std::atomic<qint64> awaiting{0};
    // Bytes held for works, bodies and heads, until their work has ended or they are written.
    std::atomic<qint64> heldForWork{0};
    // The most of heldForWork, as the window's thread saw it grow.
    qint64 mostHeldForWork = 0;
};

} // namespace

// One download under way: its handle, its temporary file and what its callbacks saw.
struct Download {
    net::EasyHandle curl;
    QByteArray url;
    // Lives in UrlDownloader::Impl::servers, whose entries never move.
    Server *server = nullptr;
    bool versionSeen = false;
    // Only a complete download takes the target's place.
    std::shared_ptr<Output> out = std::make_shared<Output>();
    UrlDownloader::Finished done;
    // Set: the body (or its head) is held in `body` for it, up to MaxWorkedBytes.
    UrlDownloader::Work work;
    // Its head went to the pool for the work; the rest streams after it.
    bool headTaken = false;
    // The size of `body` when its head was last looked for.
    qsizetype lookedAt = 0;
    // Starts the work on the first bytes of `body`.
    std::function<void(qsizetype head)> onHead;
    // Without a work, a small body is held as well, and written and hashed off the window's
    // thread once complete: when 100 pictures end together, the thread would otherwise hold back
    // the next requests while it writes and hashes them all. A larger one is streamed, so that
    // no socket event has more than a small body's bytes to write for each download.
    bool holding = true;
    // Its held body, without a work, is being written in the pool.
    bool writing = false;
    QByteArray body;
    quint64 serial = 0;
    // Counted among its server's downloads: until its transfer has ended.
    bool onServer = true;
    // Its request has gone out on `connection`, counted among that connection's streams.
    bool sent = false;
    // Asks the downloader to offer its room again once this request has gone out.
    std::function<void()> onSent;
    qint64 dropped = 0;
    qint64 written = 0;
    qint64 maxBytes = 0;
    // The errno value of a failed write of the file, 0 while none failed.
    int writeError = 0;
    bool tooLarge = false;
    net::ContentLengths lengths;
    // The connection the request went out on, "local address:port", once there is one.
    QByteArray connection;
    // Bytes of the body counted by the last check of the connection's speed.
    qint64 counted = 0;
    // Bytes of the body when the downloads were last looked at for a stall.
    qint64 seen = -1;
    // Lives as long as the download: a report it has queued dies with it.
    QObject alive;
    // The downloader's clock of the last byte received by any download.
    QElapsedTimer *lastByte = nullptr;

    // The part of `body` held before it grew too large, written so far.
    qsizetype drained = 0;
    // Bytes of `body` held because the file was not made yet, counted in *awaiting as well.
    qint64 awaitingHere = 0;
    // In the downloader's Works, which outlive every download.
    std::atomic<qint64> *awaiting = nullptr;
    // Bytes of `body` held for the work, counted in works->heldForWork as well.
    qint64 heldHere = 0;
    Works *works = nullptr;
    qint64 maxHeldForWork = 0;

    ~Download()
    {
        Awaited(awaitingHere);
        Unheld(heldHere);
    }
    // Whether `bytes` more may be held for the work, within the bound of all downloads; counted if so.
    bool HoldForWork(qint64 bytes)
    {
        const qint64 now = works->heldForWork.load() + bytes;
        if (now > maxHeldForWork)
            return false;
        works->heldForWork += bytes;
        heldHere += bytes;
        works->mostHeldForWork = std::max(works->mostHeldForWork, now);
        return true;
    }
    // Stored as it came from here on: what was held goes to the file first.
    void Unwork()
    {
        work = nullptr;
        holding = false;
    }
    // In what has come so far, held but not yet counted beyond heldHere: only the head's bytes
    // count, a chunk's bytes after it are the streamed body's.
    void LookForHead()
    {
        // Again only once what came has doubled: a server that sends a byte at a time would
        // otherwise have the header walked once for each.
        if (body.size() < 2 * lookedAt) {
            if (!HoldForWork(body.size() - heldHere))
                Unwork();
            return;
        }
        lookedAt = body.size();
        const qsizetype head = work.head(body);
        if (head < 0)
            return Unwork();
        if (head == 0) {
            if (!HoldForWork(body.size() - heldHere))
                Unwork();
            return;
        }
        const qsizetype size = std::min(head, body.size());
        if (size > heldHere && !HoldForWork(size - heldHere))
            return Unwork();
        onHead(size);
    }
    void Unheld(qint64 bytes)
    {
        heldHere -= bytes;
        if (works)
            works->heldForWork -= bytes;
    }
    // Counts down bytes held for the file that are written now, or dropped.
    void Awaited(qint64 bytes)
    {
        awaitingHere -= bytes;
        if (awaiting)
            *awaiting -= bytes;
    }
    // Writes the new bytes, and with them a slice of what was held before: 100 downloads whose
    // bodies outgrow the hold in one socket event do not write all that they held at once. Until
    // the pool has made the file, they are held instead, within MaxAwaitingBytes for all.
    int WriteOn(QByteArrayView bytes)
    {
        if (!out->Ready() && awaiting->load() + bytes.size() <= MaxAwaitingBytes) {
            body.append(bytes);
            awaitingHere += bytes.size();
            *awaiting += bytes.size();
            return 0;
        }
        if (drained == body.size())
            return out->Put(bytes);
        body.append(bytes);
        const qsizetype slice = std::min(body.size() - drained, bytes.size() + MaxHeldBytes / 4);
        const int error = out->Put(QByteArrayView(body).sliced(drained, slice));
        drained += slice;
        // Held until written: the counts bound them while they drain, too. Those held for the work
        // came first.
        const qint64 wasHeld = std::min<qint64>(heldHere, slice);
        Unheld(wasHeld);
        Awaited(std::min<qint64>(awaitingHere, slice - wasHeld));
        if (drained == body.size()) {
            body.clear();
            drained = 0;
        }
        return error;
    }
    // The rest of what was held, once the transfer has ended, to be written in the pool; its
    // bytes that wait for the file stay counted until then.
    QByteArray TakeRest(qint64 &awaited, qint64 &held)
    {
        awaited = std::exchange(awaitingHere, 0);
        held = std::exchange(heldHere, 0);
        QByteArray rest = drained > 0 ? body.sliced(drained) : std::move(body);
        body = {};
        drained = 0;
        return rest;
    }

    static size_t OnBody(char *data, size_t size, size_t count, void *self);
    static size_t OnHeader(char *data, size_t size, size_t count, void *self);
    static int OnRequest(void *self, char *, char *localIp, int, int localPort);
};

int Download::OnRequest(void *self, char *, char *localIp, int, int localPort)
{
    auto *download = static_cast<Download *>(self);
    // A request sent again (a redirect, a refused stream) leaves the connection it went out on.
    if (std::exchange(download->sent, true))
        download->server->Leave(download->connection);
    download->connection = QByteArray(localIp) + ':' + QByteArray::number(localPort);
    Server &server = *download->server;
    ++server.connections[download->connection].streams;
    if (server.multiplexed && download->onSent)
        download->onSent();
    return CURL_PREREQFUNC_OK;
}

size_t Download::OnHeader(char *data, size_t size, size_t count, void *self)
{
    auto *download = static_cast<Download *>(self);
    download->lastByte->start();
    const net::HeaderLine header = net::ParseHeaderLine(data, size * count);
    if (header.statusLine) {
        download->lengths = {};
        // Its connection knows its server's limit of streams now: it may be given more.
        const auto connection = download->server->connections.find(download->connection);
        if (download->sent && connection != download->server->connections.end() &&
            !std::exchange(connection->second.answered, true) && download->onSent)
            download->onSent();
    } else if (header.name == "content-length" && !download->lengths.Agree(header.value))
        return 0; // ends the transfer
    return size * count;
}

size_t Download::OnBody(char *data, size_t size, size_t count, void *self)
{
    auto *download = static_cast<Download *>(self);
    download->lastByte->start();
    const qint64 bytes = qint64(size * count);
    // The first answer of a server tells whether one connection carries many downloads.
    if (!download->versionSeen) {
        download->versionSeen = true;
        long version = 0;
        if (curl_easy_getinfo(download->curl.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
            version >= CURL_HTTP_VERSION_2_0)
            download->server->multiplexed = true;
    }
    long status = 0;
    curl_easy_getinfo(download->curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        download->dropped += bytes;
        return download->dropped <= MaxDroppedBytes ? size_t(bytes) : 0;
    }
    if (download->written + bytes > download->maxBytes) {
        download->tooLarge = true;
        return 0;
    }
    if (download->holding &&
        download->body.size() + bytes > (download->work ? UrlDownloader::MaxWorkedBytes : MaxHeldBytes)) {
        // Too large to be held: the rest goes to the file as it comes, after what came so far.
        download->Unwork();
    }
    const bool headless = !download->work.head || download->body.size() + bytes > MaxHeadBytes;
    // Among the others, as much as may be is held for works already.
    if (download->holding && download->work && headless && !download->HoldForWork(bytes))
        download->Unwork();
    if (download->holding) {
        download->body.append(data, bytes);
        if (!headless)
            download->LookForHead();
    } else if (const int error = download->WriteOn(QByteArrayView(data, bytes))) {
        download->writeError = error;
        return 0; // makes libcurl stop with a write error
    }
    download->written += bytes;
    return size_t(bytes);
}

struct UrlDownloader::Impl {
    UrlDownloadOptions options;
    // Outlives the handles, which point to it.
    std::unique_ptr<net::TrustedRoots> roots;
    std::unique_ptr<net::TransferLoop> loop;
    // Options set once, copied into each download's handle.
    net::EasyHandle model;
    std::list<std::unique_ptr<Download>> running;
    std::map<QByteArray, Server> servers;
    // The last address asked about, and its server: HasRoomFor is asked again and again for the
    // next line while it waits.
    mutable QString lastAddress;
    mutable QByteArray lastServer;
    // Checks each connection's speed once a second while downloads run.
    QTimer speedCheck;
    // Per connection: the seconds in a row it has stayed below the speed limit.
    std::map<QByteArray, long> slowSeconds;
    // libcurl 7.88, driven by socket events, now and then keeps the last bytes of a stream that
    // shares an HTTP/2 connection in its buffers without asking for them to be read: a download
    // that has brought nothing for a while gets its sockets acted on again.
    QTimer stallCheck;
    // Downloads over TLS made before the roots were read: they start once they are, so that the
    // event loop never waits for them.
    std::vector<Download *> awaitingRoots;
    QTimer rootsCheck;

    // Since the last byte came, or since downloads began to run.
    QElapsedTimer lastByte;
    // Works in hand report to `here` through the inbox, closed when the downloader goes.
    QObject here;
    std::shared_ptr<ReplyBox> inbox = std::make_shared<ReplyBox>(&here);
    std::shared_ptr<Works> works = std::make_shared<Works>();
    quint64 serials = 0;
    std::function<void()> room;

    // Set while a call of `room` waits in the event loop.
    bool roomPosted = false;
    // Downloads among the running ones whose held body, without a work, is written in the pool.
    int writing = 0;

    void CheckStalls();
    void PostRoom();
    static void LeaveServer(Download &download)
    {
        download.onServer = false;
        --download.server->running;
        if (std::exchange(download.sent, false))
            download.server->Leave(download.connection);
    }
    void StartTransfer(Download &download);
    void StartAwaiting();

    static Result Finish(Download &download, CURLcode code);
    void Ended(Download &download, CURLcode code);
    // Runs piece(dropped) in the pool, counted among the works in hand until it and all it holds
    // are gone; `dropped`: a drop came after it was started.
    void StartInPool(std::function<void(bool dropped)> piece);
    void StartWork(Download &download);
    // Hands the first `size` bytes held to the work in the pool; the rest streams after its result.
    void StartHead(Download &download, qsizetype size);
    // Makes the download's file in the pool.
    void StartOpen(Download &download);
    void Worked(quint64 serial, int error, bool worked, bool placed);
    void CheckSpeed();
    static Result FileFailure(int error) { return IsDiskFull(error) ? DiskFull : FileFailed; }
    static Stored Commit(Download &download, bool worked);
    void Report(Download &download, Result result)
    {
        Report(download, Stored{.result = result, .sha256 = {}, .worked = false});
    }
    void Report(Download &download, const Stored &stored);
};

UrlDownloader::UrlDownloader(UrlDownloadOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    if (!net::CurlReady())
        return;
    try {
        impl_->loop = std::make_unique<net::TransferLoop>();
    } catch (...) {
        return;
    }
    CURL *curl = curl_easy_init();
    if (!curl)
        return;
    impl_->model.reset(curl);
    const UrlDownloadOptions &o = impl_->options;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, o.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, o.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(o.maxFileBytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kalvuna/0.1");
    // One socket event of a busy HTTP/2 connection works in proportion to the receive buffer: with
    // 100 bodies of 1 MiB in flight, 64 KiB held the window's thread 71-84 ms, 16 KiB (libcurl's
    // default, kept) 28-52 ms; 8 KiB halves that again but costs a sixth of the speed at 1 Gbit/s.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 16L * 1024);
    // HTTP/2 where a TLS server offers it.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    CURLM *multi = impl_->loop->Multi();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, o.maxConnectionsPerHost);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(o.maxInFlight));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::OnBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Download::OnHeader);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Download::OnRequest);
    // The speed is checked per connection here, not per download by libcurl: downloads waiting
    // behind a server's limit of streams must not fail one by one.
    impl_->speedCheck.setInterval(1000);
    QObject::connect(&impl_->speedCheck, &QTimer::timeout, [d = impl_.get()] { d->CheckSpeed(); });
    impl_->stallCheck.setInterval(250);
    QObject::connect(&impl_->stallCheck, &QTimer::timeout, [d = impl_.get()] { d->CheckStalls(); });
    impl_->roots = std::make_unique<net::TrustedRoots>(o.replaceRootsCaFile, o.extraCaFile);
    impl_->roots->Apply(curl);
    impl_->rootsCheck.setInterval(2);
    QObject::connect(&impl_->rootsCheck, &QTimer::timeout, [d = impl_.get()] { d->StartAwaiting(); });
}

UrlDownloader::~UrlDownloader()
{
    DropAll();
    impl_->inbox->Close();
}

void UrlDownloader::OnRoom(std::function<void()> room)
{
    impl_->room = std::move(room);
}

int UrlDownloader::Running() const
{
    return int(impl_->running.size());
}

qint64 UrlDownloader::SilentMs() const
{
    return impl_->running.empty() ? 0 : impl_->lastByte.elapsed();
}

qint64 UrlDownloader::MostHeldForWork() const
{
    return impl_->works->mostHeldForWork;
}

bool UrlDownloader::HasRoomFor(const QString &address) const
{
    const Impl &d = *impl_;
    if (int(d.running.size()) - d.writing >= d.options.maxInFlight || d.writing >= d.options.maxInFlight)
        return false;
    if (address != d.lastAddress) {
        d.lastAddress = address;
        d.lastServer = ServerOf(address.toUtf8());
    }
    const auto server = d.servers.find(d.lastServer);
    if (server == d.servers.cend())
        return true;
    const Server &known = server->second;
    const int atFirst = int(d.options.maxConnectionsPerHost);
    if (!known.multiplexed)
        return known.running < atFirst;
    return known.running < std::min(d.options.maxInFlight, known.MayRun(atFirst));
}

void UrlDownloader::Impl::PostRoom()
{
    if (std::exchange(roomPosted, true))
        return;
    QTimer::singleShot(0, &here, [this] {
        roomPosted = false;
        for (auto &[name, server] : servers)
            for (const auto &[address, connection] : server.connections)
                server.mostStreams = std::max(server.mostStreams, connection.streams);
        if (room)
            room();
    });
}

void UrlDownloader::Impl::CheckSpeed()
{
    // The bytes each connection brought since the last check, summed over its downloads; one
    // not connected yet is the connect time-out's.
    std::map<QByteArray, qint64> brought;
    for (const std::unique_ptr<Download> &download : running) {
        // One whose body is being worked on has ended its transfer.
        if (download->connection.isEmpty() || !download->onServer)
            continue;
        const qint64 now = download->written + download->dropped;
        brought[download->connection] += now - download->counted;
        download->counted = now;
    }
    std::map<QByteArray, long> slow;
    for (const auto &[connection, bytes] : brought) {
        const auto before = slowSeconds.find(connection);
        slow[connection] =
            bytes >= options.lowSpeedBytesPerSecond ? 0 : (before == slowSeconds.end() ? 0 : before->second) + 1;
    }
    slowSeconds = std::move(slow);
    std::vector<Download *> failing;
    for (const std::unique_ptr<Download> &download : running) {
        const auto seconds = slowSeconds.find(download->connection);
        if (download->onServer && seconds != slowSeconds.end() && seconds->second >= options.lowSpeedSeconds)
            failing.push_back(download.get());
    }
    for (Download *download : failing) {
        // A report may have started or ended others; only one still running is failed.
        const bool still = std::any_of(running.begin(), running.end(),
                                       [download](const auto &each) { return each.get() == download; });
        if (!still)
            continue;
        loop->Drop(download->curl.get());
        Report(*download, TransferFailed);
    }
}

void UrlDownloader::Impl::CheckStalls()
{
    bool stalled = false;
    for (const std::unique_ptr<Download> &download : running) {
        const qint64 now = download->written + download->dropped;
        stalled = stalled || (download->onServer && !download->connection.isEmpty() && now == download->seen);
        download->seen = now;
    }
    if (stalled)
        loop->Nudge();
}

void UrlDownloader::Impl::Report(Download &download, const Stored &stored)
{
    Finished done = std::move(download.done);
    if (download.onServer)
        LeaveServer(download);
    running.remove_if([&download](const std::unique_ptr<Download> &each) { return each.get() == &download; });
    if (running.empty()) {
        speedCheck.stop();
        stallCheck.stop();
    }
    done(stored);
}

void UrlDownloader::Start(const QString &address, const QString &filePath, Done done)
{
    StartStoring(address, filePath, [done = std::move(done)](const Stored &stored) { done(stored.result); });
}

void UrlDownloader::StartStoring(const QString &address, const QString &filePath, Finished finished, Work work)
{
    Impl &d = *impl_;
    auto download = std::make_unique<Download>();
    download->url = address.toUtf8();
    download->server = &d.servers[ServerOf(download->url)];
    ++download->server->running;
    download->done = std::move(finished);
    download->work = std::move(work);
    download->serial = ++d.serials;
    download->onSent = [&d] { d.PostRoom(); };
    download->maxBytes = d.options.maxFileBytes;
    download->lastByte = &d.lastByte;
    download->awaiting = &d.works->awaiting;
    download->works = d.works.get();
    download->maxHeldForWork = d.options.maxHeldForWorkBytes;
    download->onHead = [&d, &each = *download](qsizetype size) { d.StartHead(each, size); };
    if (d.running.empty())
        d.lastByte.start();
    Download &each = *download;
    d.running.push_back(std::move(download));

    // A failure found here still reaches done from the event loop, as every other result does.
    auto failSoon = [this, &each](Result result) {
        QTimer::singleShot(0, &each.alive, [this, &each, result] { impl_->Report(each, result); });
    };
    if (!d.loop || !d.model)
        return failSoon(Unavailable);
    if (!IsWebAddress(each.url))
        return failSoon(NotAnAddress);
    // The pool makes the file; a folder it cannot be made in fails before any request.
    each.out->target = filePath;
    const QByteArray folder = QFile::encodeName(QFileInfo(filePath).absolutePath());
    if (::access(folder.constData(), W_OK | X_OK) != 0)
        return failSoon(Impl::FileFailure(errno));
    d.StartOpen(each);
    each.curl.reset(curl_easy_duphandle(d.model.get()));
    if (!each.curl)
        return failSoon(Unavailable);
    CURL *curl = each.curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, each.url.constData());
    // Over TLS a new download waits to share a connection that may speak HTTP/2, which the
    // handshake tells at once. Plain HTTP never multiplexes, and would wait for a first answer.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, each.url.startsWith("https:") ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &each);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &each);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &each);
    if (!d.speedCheck.isActive()) {
        d.speedCheck.start();
        d.stallCheck.start();
    }
    if (each.url.startsWith("https:") && !d.roots->Ready()) {
        d.awaitingRoots.push_back(&each);
        d.rootsCheck.start();
        return;
    }
    d.StartTransfer(each);
}

void UrlDownloader::Impl::StartTransfer(Download &download)
{
    loop->Start(download.curl.get(), [this, &download](CURLcode code) { Ended(download, code); });
}

void UrlDownloader::Impl::Ended(Download &download, CURLcode code)
{
    const Result result = Finish(download, code);
    if (result != Ok)
        return Report(download, result);
    // The server may take the next transfer while this body is worked on and placed.
    LeaveServer(download);
    StartWork(download);
    if (room)
        room();
}

UrlDownloader::Stored UrlDownloader::Impl::Commit(Download &download, bool worked)
{
    // Not synced to the disk: a flush for every picture would cost more than its download.
    if (const int error = download.out->file.Commit(false).Error())
        return {.result = FileFailure(error), .sha256 = {}, .worked = false};
    return {.result = Ok, .sha256 = download.out->hash.Final(), .worked = worked};
}

void UrlDownloader::Impl::StartInPool(std::function<void(bool dropped)> piece)
{
    quint64 drops = 0;
    {
        const std::lock_guard lock(works->mutex);
        ++works->inHand;
        drops = works->drops;
    }
    WorkPool::Shared().Start([works = works, drops, piece = std::move(piece)]() mutable {
        bool dropped = false;
        {
            const std::lock_guard lock(works->mutex);
            dropped = works->drops != drops;
        }
        piece(dropped);
        // What the piece holds, the last share of a dropped download's file among it (whose
        // temporary file goes here), goes before the piece counts as ended.
        piece = nullptr;
        {
            const std::lock_guard lock(works->mutex);
            --works->inHand;
        }
        works->ended.notify_all();
    });
}

void UrlDownloader::Impl::StartWork(Download &download)
{
    // The download stays among the running ones meanwhile, so that the limit of downloads in
    // flight also bounds the bodies held in memory; a small one without a work is bounded apart.
    download.writing = !download.work;
    writing += download.writing ? 1 : 0;
    qint64 awaited = 0;
    qint64 held = 0;
    QByteArray rest = download.TakeRest(awaited, held);
    const bool worked = bool(download.work) || download.headTaken;
    StartInPool([inbox = inbox, works = works, out = download.out, work = std::exchange(download.work, nullptr).apply,
                 body = std::move(rest), awaited, held, worked, serial = download.serial,
                 self = this](bool dropped) mutable {
        int error = 0;
        bool placed = false;
        if (!dropped) {
            try {
                error = out->Put(work ? work(std::move(body)) : body);
            } catch (...) {
                error = EIO;
            }
            // A file that replaces another is placed on the window's thread, at its report: a
            // drop before it must leave the older file as it was.
            if (!error) {
                error = out->file.CommitIfNew().Error();
                placed = error == 0;
                error = error == EEXIST ? 0 : error;
                out->placedNew.store(placed);
            }
        }
        body = {};
        works->awaiting -= awaited;
        works->heldForWork -= held;
        if (!dropped)
            inbox->Post([self, serial, error, worked, placed] { self->Worked(serial, error, worked, placed); });
    });
}

void UrlDownloader::Impl::StartHead(Download &download, qsizetype size)
{
    QByteArray head = download.body.first(size);
    download.body = download.body.sliced(size);
    // The head's bytes are counted until its work has ended; the rest drains to the file.
    const qint64 held = std::min<qint64>(download.heldHere, size);
    download.heldHere -= held;
    download.headTaken = true;
    download.holding = false;
    download.out->AwaitHead();
    StartInPool([works = works, out = download.out, apply = std::exchange(download.work, nullptr).apply,
                 head = std::move(head), held](bool dropped) mutable {
        QByteArray worked;
        int error = dropped ? ECANCELED : 0;
        if (!dropped) {
            try {
                worked = apply(std::move(head));
            } catch (...) {
                error = EIO;
            }
        }
        head = {};
        works->heldForWork -= held;
        out->PutHead(error, worked);
    });
}

void UrlDownloader::Impl::StartOpen(Download &download)
{
    StartInPool([out = download.out](bool dropped) {
        if (!dropped)
            out->Open();
    });
}

void UrlDownloader::Impl::Worked(quint64 serial, int error, bool worked, bool placed)
{
    // A download dropped meanwhile is gone, and its temporary file with it.
    const auto found =
        std::find_if(running.begin(), running.end(), [serial](const auto &each) { return each->serial == serial; });
    if (found == running.end())
        return;
    Download &download = **found;
    writing -= std::exchange(download.writing, false) ? 1 : 0;
    if (error)
        return Report(download, FileFailure(error));
    if (placed)
        return Report(download, Stored{.result = Ok, .sha256 = download.out->hash.Final(), .worked = worked});
    Report(download, Commit(download, worked));
}

void UrlDownloader::Impl::StartAwaiting()
{
    if (!roots->Ready())
        return;
    rootsCheck.stop();
    for (Download *download : std::exchange(awaitingRoots, {})) {
        // A transfer that failed to start ends its download's report, which may drop the rest.
        const bool still = std::any_of(running.begin(), running.end(),
                                       [download](const auto &each) { return each.get() == download; });
        if (!still)
            continue;
        try {
            StartTransfer(*download);
        } catch (const std::exception &) {
            // Never across the event loop: it ends as a download that could not begin.
            Report(*download, Unavailable);
        }
    }
}

UrlDownloader::Result UrlDownloader::Impl::Finish(Download &download, CURLcode code)
{
    long status = 0;
    curl_easy_getinfo(download.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // An error page is no image, and a final 3xx (no usable Location) or 1xx carries no resource.
    const bool statusOk = status >= 200 && status <= 299;
    if (download.lengths.Conflicting())
        return TransferFailed;
    if (download.writeError)
        return FileFailure(download.writeError);
    if (download.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return TooLarge;
    if (!statusOk && status != 0 && (code == CURLE_OK || code == CURLE_WRITE_ERROR))
        return HttpError;
    if (code == CURLE_PARTIAL_FILE)
        return Incomplete;
    if (code != CURLE_OK)
        return TransferFailed;
    if (!statusOk)
        return HttpError;
    // Stored, no bytes would count as the picture and never be asked for again.
    if (download.written == 0)
        return Empty;
    return Ok;
}

void UrlDownloader::DropAll()
{
    Impl &d = *impl_;
    for (const std::unique_ptr<Download> &download : d.running) {
        if (download->curl && d.loop)
            d.loop->Drop(download->curl.get());
    }
    std::vector<std::shared_ptr<Output>> outs;
    for (const std::unique_ptr<Download> &download : d.running)
        outs.push_back(download->out);
    d.running.clear();
    // Works in hand end first (one picture's embedding at most; those not begun are skipped).
    {
        std::unique_lock lock(d.works->mutex);
        ++d.works->drops;
        d.works->ended.wait(lock, [&d] { return d.works->inHand == 0; });
    }
    // A picture the pool placed whose report had not come yet: as if it had not been fetched,
    // rather than a file without its record.
    for (const std::shared_ptr<Output> &out : outs) {
        if (out->placedNew.load())
            QFile::remove(out->target);
    }
    d.writing = 0;
    for (auto &[name, server] : d.servers) {
        server.running = 0;
        server.connections.clear();
    }
    d.speedCheck.stop();
    d.stallCheck.stop();
    d.awaitingRoots.clear();
    d.rootsCheck.stop();
}

UrlDownloader::Result UrlDownloader::DownloadToFile(const QString &address, const QString &filePath,
                                                    const StopSignal *stop)
{
    Result result = Unavailable;
    NestedWait wait(stop);
    Start(address, filePath, [&](Result each) {
        result = each;
        wait.Done();
    });
    try {
        wait.Run();
    } catch (...) {
        DropAll();
        throw;
    }
    return result;
}

} // namespace kalvuna
