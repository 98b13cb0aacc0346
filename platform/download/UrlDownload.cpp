#include "platform/download/UrlDownload.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <filesystem>
#include <system_error>

namespace kalvuna {

namespace {

CURL *Handle(void *curl)
{
    return static_cast<CURL *>(curl);
}

bool CurlReady()
{
    // Once per process; libcurl 7.84 and later make this safe from any thread.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// An error page is read and dropped, so that the connection stays usable for the next line;
// a longer one is not worth the wait.
constexpr qint64 MaxDroppedBytes = 1 << 20;

struct Sink {
    CURL *curl = nullptr;
    QFile *file = nullptr;
    qint64 dropped = 0;
    bool writeFailed = false;
};

size_t WriteBody(char *data, size_t size, size_t count, void *userData)
{
    auto *sink = static_cast<Sink *>(userData);
    const qint64 bytes = qint64(size * count);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        sink->dropped += bytes;
        return sink->dropped <= MaxDroppedBytes ? size_t(bytes) : 0;
    }
    if (sink->file->write(data, bytes) != bytes) {
        sink->writeFailed = true;
        return 0; // makes libcurl stop with a write error
    }
    return size_t(bytes);
}

// libcurl would guess "http://" for text without a scheme and look the text up as a host name;
// only an explicit http or https address is fetched.
bool IsWebAddress(const QByteArray &url)
{
    if (url.contains('\0'))
        return false; // the C string would silently end early and name another resource
    CURLU *parsed = curl_url();
    if (!parsed)
        return false;
    bool ok = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *scheme = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            const QByteArray s(scheme);
            ok = s == "http" || s == "https";
            curl_free(scheme);
        }
    }
    curl_url_cleanup(parsed);
    return ok;
}

// Opens a new file beside the target, one that did not exist before.
bool OpenTemporaryBeside(const QString &target, QFile &file)
{
    const QFileInfo info(target);
    const QString stem = info.absolutePath() + u'/' + info.fileName() + u'.';
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name =
            stem + QString::number(QRandomGenerator::global()->generate(), 16) + QStringLiteral(".part");
        file.setFileName(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
        if (QFileInfo::exists(name))
            continue;
        return false;
    }
    return false;
}

} // namespace

UrlDownloader::UrlDownloader(UrlDownloadOptions options) : options_(std::move(options))
{
    if (!CurlReady())
        return;
    CURL *curl = curl_easy_init();
    if (!curl)
        return;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stallTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kalvuna/0.1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    if (!options_.caFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, QFile::encodeName(options_.caFile).constData());
    curl_ = curl;
}

UrlDownloader::~UrlDownloader()
{
    if (curl_)
        curl_easy_cleanup(Handle(curl_));
}

UrlDownloader::Result UrlDownloader::Fail(Result result, const QString &why)
{
    lastError_ = why;
    return result;
}

UrlDownloader::Result UrlDownloader::DownloadToFile(const QString &address, const QString &filePath)
{
    lastError_.clear();
    if (!curl_)
        return Fail(Unavailable, QStringLiteral("libcurl is not available"));
    const QByteArray url = address.toUtf8();
    if (!IsWebAddress(url))
        return Fail(NotAnAddress, QStringLiteral("not an http or https address"));

    QFile temporary;
    if (!OpenTemporaryBeside(filePath, temporary))
        return Fail(FileFailed, temporary.errorString());
    // Whatever happens below, only a complete download survives under the target's name.
    struct RemoveUnlessKept {
        QFile &file;
        bool keep = false;
        ~RemoveUnlessKept()
        {
            if (!keep) {
                file.close();
                file.remove();
            }
        }
    } cleanup{temporary};

    CURL *curl = Handle(curl_);
    Sink sink{curl, &temporary};
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    const QString why = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(code));

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An error page is no image, and a final 3xx (no usable Location) or 1xx carries no resource.
    const bool statusOk = status >= 200 && status <= 299;
    if (sink.writeFailed)
        return Fail(FileFailed, temporary.errorString());
    if (!statusOk && status != 0 && (code == CURLE_OK || code == CURLE_WRITE_ERROR))
        return Fail(HttpError, QStringLiteral("HTTP status %1").arg(status));
    if (code == CURLE_PARTIAL_FILE)
        return Fail(Incomplete, why);
    if (code != CURLE_OK)
        return Fail(TransferFailed, why);
    if (!statusOk)
        return Fail(HttpError, QStringLiteral("HTTP status %1").arg(status));

    if (!temporary.flush())
        return Fail(FileFailed, temporary.errorString());
    temporary.close();
    if (temporary.error() != QFileDevice::NoError)
        return Fail(FileFailed, temporary.errorString());
    std::error_code renameError;
    std::filesystem::rename(QFileInfo(temporary.fileName()).filesystemFilePath(),
                            QFileInfo(filePath).filesystemFilePath(), renameError);
    if (renameError)
        return Fail(FileFailed, QString::fromStdString(renameError.message()));
    cleanup.keep = true;
    return Ok;
}

} // namespace kalvuna
