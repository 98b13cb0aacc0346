#pragma once

#include "loopback/LoopbackServer.h"

#include <QString>

// What "Download" and "Neue Bilder ergänzen" show, and a server of pictures for them, shared by
// the tests of the commands and of the window that runs them.
namespace kalvuna::test {

inline const QString Title = QStringLiteral("Kalvuna 0.1b");

// The caption of "Download" once line `index` of lines 0 to `last` has ended.
inline QString Caption(int index, int last)
{
    return Title + QStringLiteral(" Download: %1 / %2").arg(index).arg(last);
}

inline QString Summary(int stored, int held, int failed)
{
    return QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.")
        .arg(stored)
        .arg(held)
        .arg(failed);
}

inline QString Progress(int k, int m)
{
    return Title + QStringLiteral(" Neue Bilder: %1 von %2").arg(k).arg(m);
}

// Serves "image <path>" for every path, and a 404 for paths under /missing/.
inline void ServeImages(loopback::LoopbackServer &server)
{
    server.SetHandler([](const loopback::Request &request) {
        if (request.target.startsWith("/missing/"))
            return loopback::Answer{loopback::HttpAnswer(404, "no such image")};
        return loopback::Answer{loopback::HttpAnswer(200, "image " + request.target, {"Content-Type: image/jpeg"})};
    });
}

} // namespace kalvuna::test
