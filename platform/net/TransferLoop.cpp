#include "platform/net/TransferLoop.h"

#include "platform/Failure.h"

#include <QSocketNotifier>

#include <vector>

namespace kalvuna::net {

namespace {

void Retire(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    // Disabled first: libcurl may open a new socket with the same number before the old
    // notifier is gone.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

} // namespace

TransferLoop::TransferLoop()
{
    if (!CurlReady())
        throw Failure(QStringLiteral("libcurl ist nicht verfügbar"));
    multi_.reset(curl_multi_init());
    if (!multi_)
        throw Failure(QStringLiteral("libcurl ist nicht verfügbar"));
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &TransferLoop::OnSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &TransferLoop::OnTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { Act(CURL_SOCKET_TIMEOUT, 0); });
    // libcurl 7.88 reads an HTTP/2 connection for whichever transfer's turn it is and leaves the
    // frames of the others in their buffers; one whose turn came before waits for the next event
    // of the socket, which never comes once the server has sent its last bytes.
    settle_.setSingleShot(true);
    settle_.setTimerType(Qt::PreciseTimer);
    settle_.setInterval(2);
    connect(&settle_, &QTimer::timeout, this, [this] {
        if (!running_.empty())
            Nudge();
    });
}

TransferLoop::~TransferLoop()
{
    for (auto &[easy, done] : running_)
        curl_multi_remove_handle(multi_.get(), easy);
    running_.clear();
    // Closing the cached connections calls OnSocket once more; the notifiers go after that.
    multi_.reset();
    for (auto &[socket, watch] : sockets_) {
        delete watch.read;
        delete watch.write;
    }
}

void TransferLoop::Start(CURL *easy, std::function<void(CURLcode)> done)
{
    const CURLMcode added = curl_multi_add_handle(multi_.get(), easy);
    if (added != CURLM_OK)
        throw Failure(QStringLiteral("Die Übertragung konnte nicht beginnen (%1)")
                          .arg(QString::fromUtf8(curl_multi_strerror(added))));
    running_[easy] = std::move(done);
}

void TransferLoop::Drop(CURL *easy)
{
    if (running_.erase(easy) != 0)
        curl_multi_remove_handle(multi_.get(), easy);
}

void TransferLoop::Nudge()
{
    // Acting may open or close sockets, so the list is taken first.
    std::vector<curl_socket_t> readable;
    for (const auto &[socket, watch] : sockets_) {
        if (watch.read)
            readable.push_back(socket);
    }
    for (curl_socket_t socket : readable) {
        if (sockets_.count(socket) != 0)
            Act(socket, CURL_CSELECT_IN);
    }
}

int TransferLoop::OnSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
{
    static_cast<TransferLoop *>(self)->WatchSocket(socket, what);
    return 0;
}

int TransferLoop::OnTimer(CURLM *, long timeoutMs, void *self)
{
    auto *loop = static_cast<TransferLoop *>(self);
    // Never acted on from inside libcurl: a zero time-out runs from the event loop as well.
    if (timeoutMs < 0)
        loop->timer_.stop();
    else
        loop->timer_.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void TransferLoop::WatchSocket(curl_socket_t socket, int what)
{
    Watch &watch = sockets_[socket];
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (what == CURL_POLL_REMOVE || !wantRead)
        Retire(watch.read);
    if (what == CURL_POLL_REMOVE || !wantWrite)
        Retire(watch.write);
    if (what == CURL_POLL_REMOVE) {
        sockets_.erase(socket);
        return;
    }
    if (wantRead && !watch.read) {
        watch.read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this);
        connect(watch.read, &QSocketNotifier::activated, this, [this, socket] {
            Act(socket, CURL_CSELECT_IN);
            settle_.start();
        });
    }
    if (wantWrite && !watch.write) {
        watch.write = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this);
        connect(watch.write, &QSocketNotifier::activated, this, [this, socket] { Act(socket, CURL_CSELECT_OUT); });
    }
}

void TransferLoop::Act(curl_socket_t socket, int events)
{
    int stillRunning = 0;
    curl_multi_socket_action(multi_.get(), socket, events, &stillRunning);
    FinishDone();
}

void TransferLoop::FinishDone()
{
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto found = running_.find(easy);
        if (found == running_.end())
            continue;
        std::function<void(CURLcode)> done = std::move(found->second);
        running_.erase(found);
        curl_multi_remove_handle(multi_.get(), easy);
        // The message is gone once the handle is removed; nothing of it is read after this.
        done(code);
    }
}

} // namespace kalvuna::net
