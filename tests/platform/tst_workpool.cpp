#include "platform/WorkPool.h"
#include "tests/support/PoolGate.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

using namespace kalvuna;

class TestWorkPool : public QObject {
    Q_OBJECT
private slots:
    void forEachWithThePoolHeld();
    void forEachInsideEveryThreadAtOnce();
    void forEachRethrowsTheFirstFailure();
};

// Every thread of the pool held: the caller does every piece itself, and returns.
void TestWorkPool::forEachWithThePoolHeld()
{
    test::PoolGate gate;
    std::vector<int> done(1000);
    WorkPool::Shared().ForEach(qsizetype(done.size()), [&](qsizetype i) { ++done[size_t(i)]; });
    QCOMPARE(qsizetype(std::count(done.begin(), done.end(), 1)), qsizetype(done.size()));
}

// A ForEach in each piece while every thread runs one: their helpers wait behind them, and each
// caller does its own pieces, so none waits for the others.
void TestWorkPool::forEachInsideEveryThreadAtOnce()
{
    const int threads = WorkPool::Shared().Size();
    std::vector<std::future<void>> outer;
    std::vector<std::atomic<int>> sums(size_t(threads) * 2);
    for (int t = 0; t < threads * 2; ++t) {
        outer.push_back(WorkPool::Shared().Submit(
            [&sums, t] { WorkPool::Shared().ForEach(500, [&](qsizetype i) { sums[size_t(t)] += int(i); }); }));
    }
    for (std::future<void> &each : outer)
        each.get();
    for (const std::atomic<int> &sum : sums)
        QCOMPARE(sum.load(), 499 * 500 / 2);
}

// The first failure comes back to the caller once every piece in hand has ended; the pool then
// serves on.
void TestWorkPool::forEachRethrowsTheFirstFailure()
{
    std::atomic<int> inHand{0};
    int inHandAtTheEnd = -1;
    QByteArray caught;
    try {
        WorkPool::Shared().ForEach(10'000, [&](qsizetype i) {
            ++inHand;
            // A little work, so that the pieces overlap.
            volatile quint64 sum = 0;
            for (int k = 0; k < 2000; ++k)
                sum = sum + quint64(k) * quint64(i);
            --inHand;
            if (i == 100)
                throw std::runtime_error("piece 100");
        });
    } catch (const std::runtime_error &failure) {
        inHandAtTheEnd = inHand.load();
        caught = failure.what();
    }
    QCOMPARE(caught, QByteArray("piece 100"));
    QCOMPARE(inHandAtTheEnd, 0);
    std::atomic<int> count{0};
    WorkPool::Shared().ForEach(64, [&](qsizetype) { ++count; });
    QCOMPARE(count.load(), 64);
}

QTEST_GUILESS_MAIN(TestWorkPool)
#include "tst_workpool.moc"
