/*
 * Tests CookieJar's storing and sending. Each data-driven slot builds a fresh jar, stores
 * Set-Cookie lines as if they came from given hosts at path "/", and reads back what HeaderFor
 * would send. The helpers split that header on ';' so a test can ask whether one name=value pair
 * is sent, wherever it sits. The rows expect domain checks against public suffixes, refusal of
 * control characters, a 4096-byte cookie limit, per-site and total caps that evict the oldest
 * cookie first, and a cap on the length of the Cookie line.
 */
#include "platform/http/CookieJar.h"

#include <QtTest>

using kalvuna::CookieJar;
using namespace Qt::StringLiterals;

namespace {

// Splits the header sent to host at "/" into raw pieces. An empty header returns an empty list,
// because QByteArray::split on an empty array gives one empty element, which would count as a sent
// cookie.
QByteArrayList Sent(const CookieJar &jar, const QString &host)
{
    const QByteArray header = jar.HeaderFor(host, u"/"_s);
    return header.isEmpty() ? QByteArrayList() : header.split(';');
}

// Pieces after the first keep the space from "; ": "a=1; b=2" splits into "a=1" and " b=2", so
// each piece is trimmed before the compare.
bool IsSent(const CookieJar &jar, const QString &host, const QByteArray &pair)
{
    for (const QByteArray &sent : Sent(jar, host)) {
        if (sent.trimmed() == pair)
            return true;
    }
    return false;
}

} // namespace

class TestCookieJar : public QObject {
    Q_OBJECT
private slots:
    void store_data();
    void store();
    void limits_data();
    void limits();
    void replacedCookieKeepsItsAge();
    void headerCap_data();
    void headerCap();
};

void TestCookieJar::store_data()
{
    // setCookie is stored as answered by host; atHost is the header then expected for host. other,
    // when not empty, is a second host that must get atOther.
    QTest::addColumn<QByteArray>("setCookie");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("atHost");
    QTest::addColumn<QString>("other");
    QTest::addColumn<QByteArray>("atOther");

    // Domains: a public suffix is refused unless it is the answering host, which then alone gets it.
    QTest::newRow("Domain=com") << "a=1; Domain=com"_ba << u"api.example.com"_s << ""_ba << u"shop.com"_s << ""_ba;
    // The leading dot and the letter case make no difference: ".COM" is refused just like "com".
    QTest::newRow("Domain=.COM") << "a=1; Domain=.COM"_ba << u"api.example.com"_s << ""_ba << u"shop.com"_s << ""_ba;
    QTest::newRow("Domain=co.uk") << "a=1; Domain=co.uk"_ba << u"www.example.co.uk"_s << ""_ba << u"evil.co.uk"_s
                                  << ""_ba;
    QTest::newRow("Domain=github.io, a private suffix")
        << "a=1; Domain=github.io"_ba << u"me.github.io"_s << ""_ba << u"you.github.io"_s << ""_ba;
    QTest::newRow("Domain=example.co.uk")
        << "a=1; Domain=example.co.uk"_ba << u"www.example.co.uk"_s << "a=1"_ba << u"shop.example.co.uk"_s << "a=1"_ba;
    // A Domain equal to the host is accepted and also reaches subdomains, unlike the host-only row
    // at the end.
    QTest::newRow("Domain is the host") << "a=1; Domain=example.com"_ba << u"example.com"_s << "a=1"_ba
                                        << u"www.example.com"_s << "a=1"_ba;
    QTest::newRow("Domain of a sibling") << "a=1; Domain=other.example.com"_ba << u"www.example.com"_s << ""_ba
                                         << u"other.example.com"_s << ""_ba;
    // localhost may set Domain=localhost on itself, but the cookie stays host-only and
    // sub.localhost gets nothing.
    QTest::newRow("Domain=localhost from localhost")
        << "a=1; Domain=localhost"_ba << u"localhost"_s << "a=1"_ba << u"sub.localhost"_s << ""_ba;
    QTest::newRow("Domain=co.uk from co.uk")
        << "a=1; Domain=co.uk"_ba << u"co.uk"_s << "a=1"_ba << u"example.co.uk"_s << ""_ba;
    QTest::newRow("Domain is the address")
        << "a=1; Domain=127.0.0.1"_ba << u"127.0.0.1"_s << "a=1"_ba << u"127.0.0.2"_s << ""_ba;
    QTest::newRow("Domain is part of the address")
        << "a=1; Domain=0.0.1"_ba << u"127.0.0.1"_s << ""_ba << u"10.0.0.1"_s << ""_ba;
    QTest::newRow("no Domain: host only")
        << "a=1"_ba << u"www.example.com"_s << "a=1"_ba << u"x.www.example.com"_s << ""_ba;

    // Control characters in the name or value make the whole cookie ignored.
    QTest::newRow("CR in the value") << "inj=a\rX-Injected: yes"_ba << u"example.com"_s << ""_ba << QString() << ""_ba;
    QTest::newRow("LF in the value") << "inj=a\nX-Injected: yes"_ba << u"example.com"_s << ""_ba << QString() << ""_ba;
    QTest::newRow("NUL in the value") << QByteArray("a=b\0c", 5) << u"example.com"_s << ""_ba << QString() << ""_ba;
    QTest::newRow("DEL in the name") << "a\x7f=1"_ba << u"example.com"_s << ""_ba << QString() << ""_ba;
    // A tab inside the value refuses the cookie, while a tab between attributes is accepted as
    // whitespace.
    QTest::newRow("tab in the value") << "a=b\tc"_ba << u"example.com"_s << ""_ba << QString() << ""_ba;
    QTest::newRow("CR in an attribute") << "a=1; Path=/\rX-Injected: yes"_ba << u"example.com"_s << ""_ba << QString()
                                        << ""_ba;
    QTest::newRow("tab between attributes") << "a=1;\tPath=/"_ba << u"example.com"_s << "a=1"_ba << QString() << ""_ba;

    // The size counts the name, the value and the attributes.
    const QByteArray fill(4094, 'x');
    // "a=" (2 bytes) plus 4094 gives exactly 4096 and is kept; one more x makes 4097 and is
    // refused.
    QTest::newRow("4096 bytes") << "a=" + fill << u"example.com"_s << "a=" + fill << QString() << ""_ba;
    QTest::newRow("4097 bytes") << "a=" + fill + 'x' << u"example.com"_s << ""_ba << QString() << ""_ba;
    // 2 + 4090 + "; Path=/" (8) = 4100 bytes, so the attributes push it over 4096.
    QTest::newRow("over 4096 with attributes")
        << "a=" + fill.left(4090) + "; Path=/" << u"example.com"_s << ""_ba << QString() << ""_ba;
}

void TestCookieJar::store()
{
    QFETCH(QByteArray, setCookie);
    QFETCH(QString, host);
    QFETCH(QByteArray, atHost);
    QFETCH(QString, other);
    QFETCH(QByteArray, atOther);

    CookieJar jar;
    jar.Store(setCookie, host, u"/"_s);
    QCOMPARE(jar.HeaderFor(host, u"/"_s), atHost);
    // A refused cookie must leave the jar empty, not be stored for another host.
    QCOMPARE(jar.Count(), atHost.isEmpty() ? 0 : 1);
    if (!other.isEmpty())
        QCOMPARE(jar.HeaderFor(other, u"/"_s), atOther);
}

void TestCookieJar::limits_data()
{
    QTest::addColumn<QStringList>("hosts"); // cookie i comes from hosts[i % hosts.size()]
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("kept");
    // Index of the oldest cookie expected to survive; every cookie with a lower index must have
    // been evicted.
    QTest::addColumn<int>("oldestKept");

    QStringList sixtyOne;
    for (int i = 0; i < 61; ++i)
        sixtyOne << u"www.site%1.com"_s.arg(i);
    QTest::newRow("50 from one host") << QStringList{u"www.example.com"_s} << 50 << 50 << 0;
    // One over the cap of 50 per site evicts c0, so c1 is the oldest kept.
    QTest::newRow("51 from one host") << QStringList{u"www.example.com"_s} << 51 << 50 << 1;
    // a. and b.example.com count as one site, so 52 cookies over both evict c0 and c1.
    QTest::newRow("one site over two hosts") << QStringList{u"a.example.com"_s, u"b.example.com"_s} << 52 << 50 << 2;
    // With no shared suffix above it, localhost is its own site: 60 stored, 50 kept, c0 to c9
    // evicted.
    QTest::newRow("localhost is a site of its own") << QStringList{u"localhost"_s} << 60 << 50 << 10;
    QTest::newRow("two sites keep 50 each") << QStringList{u"a.example.com"_s, u"b.example.org"_s} << 100 << 100 << 0;
    // 60 sites with 50 each fill the total of 3000 exactly. Over 61 hosts, no site passes 50 (host
    // 0 gets indices 0, 61, … 2989, which is 50), so the total cap alone evicts c0.
    QTest::newRow("3000 in all") << sixtyOne.mid(0, 60) << 3000 << 3000 << 0;
    QTest::newRow("3001 in all") << sixtyOne << 3001 << 3000 << 1;
}

void TestCookieJar::limits()
{
    QFETCH(QStringList, hosts);
    QFETCH(int, stored);
    QFETCH(int, kept);
    QFETCH(int, oldestKept);

    CookieJar jar;
    // Cookie i comes from hosts[i % n] under the distinct name c<i>, so each check asks the host
    // that stored it.
    auto hostOf = [&](int i) { return hosts[i % hosts.size()]; };
    auto pairOf = [](int i) { return "c" + QByteArray::number(i) + "=v"; };
    for (int i = 0; i < stored; ++i)
        jar.Store(pairOf(i), hostOf(i), u"/"_s);
    QCOMPARE(jar.Count(), kept);
    QVERIFY(IsSent(jar, hostOf(oldestKept), pairOf(oldestKept)));
    QVERIFY(IsSent(jar, hostOf(stored - 1), pairOf(stored - 1)));
    if (oldestKept > 0) {
        // Both the cookie just below the oldest survivor and c0 must be gone; for "51 from one
        // host" both are c0.
        QVERIFY(!IsSent(jar, hostOf(oldestKept - 1), pairOf(oldestKept - 1)));
        QVERIFY(!IsSent(jar, hostOf(0), pairOf(0)));
    }
}

// Replacing a cookie keeps its place in the age order instead of making it the newest.
void TestCookieJar::replacedCookieKeepsItsAge()
{
    CookieJar jar;
    const QString host = u"www.example.com"_s;
    for (int i = 0; i < CookieJar::MaxPerSite; ++i)
        jar.Store("c" + QByteArray::number(i) + "=v", host, u"/"_s);
    // Rewrites c0, the oldest, while the site is full; the count must stay at the cap.
    jar.Store("c0=new", host, u"/"_s);
    QVERIFY(IsSent(jar, host, "c0=new"));
    QCOMPARE(jar.Count(), CookieJar::MaxPerSite);
    // The next new cookie evicts the replaced c0, not c1, which proves c0 kept its original age.
    jar.Store("late=1", host, u"/"_s);
    QVERIFY(!IsSent(jar, host, "c0=new"));
    QVERIFY(IsSent(jar, host, "c1=v"));
    QVERIFY(IsSent(jar, host, "late=1"));
}

void TestCookieJar::headerCap_data()
{
    // secondValue is the length of b's value; secondSent says whether b still fits into the line.
    QTest::addColumn<int>("secondValue");
    QTest::addColumn<bool>("secondSent");
    // "Cookie: " (8), the first cookie (4096), "; " (2), "b=" (2): 4084 characters fill 8 KiB.
    QTest::newRow("line of exactly 8 KiB") << 4084 << true;
    QTest::newRow("one byte over") << 4085 << false;
}

void TestCookieJar::headerCap()
{
    QFETCH(int, secondValue);
    QFETCH(bool, secondSent);
    CookieJar jar;
    const QString host = u"example.com"_s;
    // The first cookie is exactly 4096 bytes, the largest a single cookie may be.
    const QByteArray first = "a=" + QByteArray(4094, 'x');
    const QByteArray second = "b=" + QByteArray(secondValue, 'y');
    jar.Store(first, host, u"/"_s);
    jar.Store(second, host, u"/"_s);
    // A small third cookie stored after b; it must still be sent when b is left out.
    jar.Store("c=1", host, u"/"_s);
    const QByteArray header = jar.HeaderFor(host, u"/"_s);
    // The 8 counts the "Cookie: " prefix, which HeaderFor does not return.
    QVERIFY(8 + header.size() <= CookieJar::MaxHeaderBytes);
    // A cookie that does not fit is left out; smaller ones after it still go.
    QCOMPARE(header, secondSent ? first + "; " + second : first + "; c=1");
}

QTEST_GUILESS_MAIN(TestCookieJar)
#include "tst_cookiejar.moc"
