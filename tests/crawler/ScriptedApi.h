#pragma once

#include "loopback/LoopbackServer.h"
#include "tests/support/Gate.h"

#include <QHash>
#include <QList>
#include <map>
#include <memory>
#include <mutex>

namespace kalvuna::test {

using namespace kalvuna::loopback;

// The API on a loopback TLS server: a list of answers per request target. Each request takes the
// next answer of its target; the last one is repeated. Unknown targets get a 404. A target may
// be held: its answers wait at a gate until the test opens it.
class ScriptedApi {
public:
    ScriptedApi()
    {
        server_.SetHandler([this](const Request &request) {
            Answer answer;
            Gate *gate = nullptr;
            {
                std::lock_guard lock(mutex_);
                QList<Answer> &answers = answers_[request.target];
                if (answers.isEmpty())
                    return Answer{HttpAnswer(404, "unknown page")};
                answer = answers.size() > 1 ? answers.takeFirst() : answers.front();
                if (const auto held = held_.find(request.target); held != held_.end())
                    gate = held->second.get();
            }
            if (gate)
                gate->Wait();
            return answer;
        });
    }
    // The gates go before the server, which waits for its threads.
    ~ScriptedApi()
    {
        std::lock_guard lock(mutex_);
        for (auto &[target, gate] : held_)
            gate->Open();
    }
    ScriptedApi(const ScriptedApi &) = delete;
    ScriptedApi &operator=(const ScriptedApi &) = delete;

    // The answers to the target wait at the gate returned, until it is opened.
    Gate &Hold(const QByteArray &target)
    {
        std::lock_guard lock(mutex_);
        std::unique_ptr<Gate> &gate = held_[target];
        if (!gate)
            gate = std::make_unique<Gate>();
        return *gate;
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
    // Declared before the server, so that what its handler uses outlives its threads.
    std::mutex mutex_;
    QHash<QByteArray, QList<Answer>> answers_;
    std::map<QByteArray, std::unique_ptr<Gate>> held_;
    LoopbackServer server_;
};

inline QByteArray JsonAnswer(int status, const QByteArray &body, QList<QByteArray> headers = {})
{
    headers.prepend("Content-Type: application/json; charset=utf-8");
    return HttpAnswer(status, body, headers);
}

} // namespace kalvuna::test
