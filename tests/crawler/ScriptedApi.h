#pragma once

#include "loopback/LoopbackServer.h"

#include <QHash>
#include <QList>
#include <mutex>

namespace kalvuna::test {

using namespace kalvuna::loopback;

// The API on a loopback TLS server: a list of answers per request target. Each request takes the
// next answer of its target; the last one is repeated. Unknown targets get a 404.
class ScriptedApi {
public:
    ScriptedApi()
    {
        server_.SetHandler([this](const Request &request) {
            std::lock_guard lock(mutex_);
            QList<Answer> &answers = answers_[request.target];
            if (answers.isEmpty())
                return Answer{HttpAnswer(404, "unknown page")};
            return answers.size() > 1 ? answers.takeFirst() : answers.front();
        });
    }

    void Script(const QByteArray &target, QList<Answer> answers)
    {
        std::lock_guard lock(mutex_);
        answers_[target] = std::move(answers);
    }
    void Script(const QByteArray &target, const QByteArray &answer) { Script(target, {Answer{answer}}); }

    LoopbackServer &Server() { return server_; }
    QString HostPort() const { return server_.HostPort(); }
    QList<QByteArray> Targets() const
    {
        QList<QByteArray> targets;
        for (const Request &request : server_.Requests())
            targets << request.target;
        return targets;
    }

private:
    LoopbackServer server_;
    std::mutex mutex_;
    QHash<QByteArray, QList<Answer>> answers_;
};

inline QByteArray JsonAnswer(int status, const QByteArray &body, QList<QByteArray> headers = {})
{
    headers.prepend("Content-Type: application/json; charset=utf-8");
    return HttpAnswer(status, body, headers);
}

} // namespace kalvuna::test
