// Set-Cookie values from the input, stored from a few hosts: whatever they hold, the Cookie header
// carries no control character, stays within its size, and no cookie crosses to another site.
#include "fuzz/FuzzInput.h"
#include "platform/http/CookieJar.h"

#include <QList>

#include <cstdint>

using kalvuna::CookieJar;
using kalvuna::fuzz::Require;

namespace {

struct Host {
    const char *name;
    // Its registrable domain, or the name itself where it has none.
    const char *site;
};

const Host Hosts[] = {
    {"api.example.com", "example.com"},
    {"www.example.com", "example.com"},
    {"example.com", "example.com"},
    {"com", "com"},
    {"shop.com", "shop.com"},
    {"www.example.co.uk", "example.co.uk"},
    {"example.co.uk", "example.co.uk"},
    {"co.uk", "co.uk"},
    {"me.github.io", "me.github.io"},
    {"you.github.io", "you.github.io"},
    {"localhost", "localhost"},
    {"a.localhost", "a.localhost"},
    {"127.0.0.1", "127.0.0.1"},
    {"127.0.0.2", "127.0.0.2"},
    {"[::1]", "[::1]"},
};
constexpr int HostCount = int(std::size(Hosts));

const char *const Paths[] = {"/", "/v1/users/1", "/v1/users", "/other/x"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    CookieJar jar;
    while (input.remaining_bytes() > 0) {
        const int from = input.ConsumeIntegralInRange(0, HostCount - 1);
        const char *path = Paths[input.ConsumeIntegralInRange(0, int(std::size(Paths)) - 1)];
        // The name starts with the setter's number, so that the header tells where a cookie came from.
        const std::string value = input.ConsumeRandomLengthString(5000);
        QByteArray setCookie = QByteArray(1, char('A' + from)) + QByteArray(value.data(), qsizetype(value.size()));
        if (input.ConsumeIntegralInRange(0, 7) == 0)
            setCookie += QByteArray(input.ConsumeIntegralInRange(0, 4200), 'v');
        jar.Store(setCookie, QString::fromLatin1(Hosts[from].name), QString::fromLatin1(path));
        Require(jar.Count() <= CookieJar::MaxCookies, "total limit");
    }
    for (const Host &to : Hosts) {
        for (const char *path : Paths) {
            const QByteArray header = jar.HeaderFor(QString::fromLatin1(to.name), QString::fromLatin1(path));
            Require(QByteArrayLiteral("Cookie: ").size() + header.size() <= CookieJar::MaxHeaderBytes, "header size");
            for (char c : header)
                Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character");
            if (header.isEmpty())
                continue;
            for (const QByteArray &pair : header.split(';')) {
                const QByteArray name = pair.trimmed();
                Require(!name.isEmpty() && name[0] >= 'A' && name[0] < 'A' + HostCount, "cookie of no setter");
                Require(qstrcmp(Hosts[name[0] - 'A'].site, to.site) == 0, "cookie crossed to another site");
            }
        }
    }
    return 0;
}
