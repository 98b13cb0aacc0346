#pragma once

#include <QString>

#include <curl/curl.h>

#include <future>
#include <memory>

namespace kalvuna::net {

// Initialises libcurl once per process; false when it cannot be used.
bool CurlReady();

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char *text) const { curl_free(text); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, TextDeleter>;

// A header list that owns its nodes.
class HeaderList {
public:
    void Append(const QByteArray &line);
    curl_slist *Get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, ListDeleter> list_;
};

// One part of a parsed address, or an empty text when it has none.
QByteArray UrlPart(CURLU *url, CURLUPart part, unsigned int flags = 0);

// One line of an answer's head as libcurl hands it to a header callback.
struct HeaderLine {
    // "HTTP/..." begins a new answer (after a redirect, or a 1xx).
    bool statusLine = false;
    int status = 0;
    // Lower case; empty for a line that is no header field.
    QByteArray name;
    QByteArray value;
};
HeaderLine ParseHeaderLine(const char *data, size_t length);

// The Content-Length headers of one answer. Two that disagree leave no length one can trust,
// and which body would be the right one: the transfer is ended.
class ContentLengths {
public:
    // Takes a header's value, a list of lengths; false once two of the answer's lengths disagree.
    bool Agree(const QByteArray &value);
    bool Conflicting() const { return conflicting_; }

private:
    QByteArray announced_;
    bool conflicting_ = false;
};

// What a finished transfer's result code means: a kind and a German reason for the HTTP client.
struct CurlOutcome {
    enum class Kind {
        Ok,
        Resolve,     // the host name cannot be resolved
        Connect,     // no connection
        Broken,      // reset, or the connection broke while sending or receiving
        Handshake,   // the TLS handshake broke off
        Certificate, // the server's certificate is not trusted, or names another host
        Timeout,     // connect, speed or total time-out
        Truncated,   // the body ended before its announced end
        TooLarge,    // over the size limit
        Malformed,   // not a valid HTTP answer
        Redirects,   // too many redirects, or a redirect to a refused scheme
        Refused,     // the address or the request was refused before anything was sent
        WriteFailed, // the receiving side refused the data
        Other,
    };
    Kind kind = Kind::Ok;
    // German, without the address.
    QString reason;
};

CurlOutcome DescribeCurlCode(CURLcode code);

// The certificate authorities of a client's connections, read once, on a thread of their own.
// libcurl 7.88 would read the system's whole bundle for every new connection, on the thread
// that drives the transfers (some 30 ms each): Debian's libcurl names a CA folder as well, and
// that keeps libcurl from reusing what it read.
class TrustedRoots {
public:
    // The system's bundle, or replaceRoots in its place when not empty; and alsoTrust, when not
    // empty, beside them. Starts reading at once.
    TrustedRoots(const QString &replaceRoots, const QString &alsoTrust);
    ~TrustedRoots();
    TrustedRoots(const TrustedRoots &) = delete;
    TrustedRoots &operator=(const TrustedRoots &) = delete;

    // Makes the handle's connections trust these roots. Where libcurl names no bundle to read
    // (a platform with a store of its own), the handle keeps libcurl's roots and gets alsoTrust
    // added. The handle keeps a pointer to this, which must outlive it and every duplicate.
    void Apply(CURL *easy);
    // Whether the roots have been read: a handshake before then waits for them.
    bool Ready() const;

private:
    struct Loaded;
    static CURLcode OnContext(CURL *easy, void *sslContext, void *self);

    std::unique_ptr<Loaded> loaded_;
    QByteArray alsoTrust_;
};

} // namespace kalvuna::net
