/*
 * Runs several downloads at once but hands their results on in list order. startMore starts lines
 * while the downloader has room, and each ending transfer stores its outcome in done and starts
 * more. The main loop reports line `reported` once its outcome is stored; until then it waits in a
 * NestedWait, which the callback of that same line ends. A stop drops every unfinished transfer
 * and rethrows Stopped.
 */
#include "downloader/InLineOrder.h"

#include "downloader/DownloadFile.h"
#include "platform/Stop.h"

#include <QScopeGuard>
#include <QTimer>

#include <optional>
#include <vector>

namespace kalvuna {

void DownloadInLineOrder(UrlDownloader &downloader, const QStringList &addresses, const InLineOrderSteps &steps,
                         const StopSignal *stop)
{
    const qsizetype count = addresses.size();
    // Outcome of each line once its transfer has ended.
    std::vector<std::optional<bool>> done(static_cast<size_t>(count));
    qsizetype started = 0;
    qsizetype reported = 0;
    // Points at the running NestedWait only while it runs, and is reset on every way out, so a
    // later callback never reaches a wait that is gone.
    NestedWait *waiting = nullptr;
    // Keeps the transfers full, also while a message box is open.
    std::function<void()> startMore = [&] {
        while (started < count && downloader.HasRoomFor(addresses[started])) {
            const qsizetype line = started++;
            UrlDownloader::Work work = steps.workFor ? steps.workFor(line) : nullptr;
            DownloadFile(downloader, addresses[line], steps.fileFor(line), std::move(work),
                         [&, line](const UrlDownloader::Stored &stored) {
                             done[size_t(line)] =
                                 steps.ended ? steps.ended(line, stored) : stored.result == UrlDownloader::Ok;
                             startMore();
                             if (waiting && line == reported)
                                 waiting->Done();
                         });
        }
    };
    // A server that has ended a transfer whose body is still worked on takes the next one at once.
    downloader.OnRoom([&] { startMore(); });
    // Unhooks the room callback on any exit, as it captures this function's locals by reference.
    const auto noRoom = qScopeGuard([&downloader] { downloader.OnRoom(nullptr); });
    if (steps.progress)
        steps.progress(0, count);
    QTimer silence;
    if (steps.silence) {
        silence.setInterval(500);
        QObject::connect(&silence, &QTimer::timeout, [&] { steps.silence(downloader.SilentMs()); });
        silence.start();
    }
    try {
        while (reported < count) {
            if (stop && stop->Requested())
                throw Stopped();
            startMore();
            // An empty entry means this line's transfer has not ended yet.
            if (!done[size_t(reported)]) {
                NestedWait wait(stop);
                waiting = &wait;
                try {
                    wait.Run();
                } catch (...) {
                    waiting = nullptr;
                    throw;
                }
                waiting = nullptr;
                // Loops back so the stop is checked and transfers refilled before done is read
                // again.
                continue;
            }
            const qsizetype line = reported++;
            if (steps.progress)
                steps.progress(reported, count);
            steps.report(line, *done[size_t(line)]);
        }
    } catch (const Stopped &) {
        downloader.DropAll();
        throw;
    }
}

} // namespace kalvuna
