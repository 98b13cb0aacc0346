#pragma once

#include <QString>

namespace kalvuna {

struct UrlDownloadOptions {
    // PEM file of the certificate authorities to trust; empty: the system's roots.
    QString caFile;
    // Seconds that connecting may take.
    long connectTimeoutSeconds = 30;
    // Seconds without a single byte after which a transfer fails.
    long stallTimeoutSeconds = 60;
    long maxRedirects = 10;
};

// The URL-to-file download service. One instance keeps one libcurl handle, so consecutive
// downloads from the same host reuse the open connection. Follows redirects, honours the usual
// proxy environment variables, and accepts only http and https, for redirects as well.
class UrlDownloader {
public:
    enum Result {
        Ok = 0,
        NotAnAddress,      // no explicit http or https address
        TransferFailed,    // name, connection, TLS, redirect, time-out or protocol failure
        HttpError,         // final status outside 2xx: an error page, or no resource
        Incomplete,        // fewer bytes than announced
        FileFailed,        // the temporary file cannot be made or written, or not renamed
        Unavailable,       // libcurl could not be set up
    };

    explicit UrlDownloader(UrlDownloadOptions options = {});
    ~UrlDownloader();
    UrlDownloader(const UrlDownloader &) = delete;
    UrlDownloader &operator=(const UrlDownloader &) = delete;

    // Fetches the address into the file. The body goes to a temporary file beside it, which
    // replaces the file only once the transfer is complete; on any failure the file is left as it
    // was and the temporary file is removed. Ok only when the resource is stored in the file.
    Result DownloadToFile(const QString &address, const QString &filePath);

    // Why the last download failed, for diagnostics; empty after a success.
    const QString &LastError() const { return lastError_; }

private:
    Result Fail(Result result, const QString &why);

    UrlDownloadOptions options_;
    void *curl_ = nullptr;
    QString lastError_;
};

} // namespace kalvuna
