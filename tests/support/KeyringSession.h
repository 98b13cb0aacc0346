#pragma once

#include <QString>
#include <QTemporaryDir>
#include <sys/types.h>

namespace kalvuna::test {

// A private D-Bus session bus with gnome-keyring's Secret Service and a throwaway keyring,
// unlocked, under a temporary HOME and XDG folders; the user's own session and keyring are never
// touched. Start it before the QApplication exists: it sets HOME, the XDG folders and
// DBUS_SESSION_BUS_ADDRESS of this process. Both daemons end with the session, or with the
// process if it dies first.
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession &) = delete;
    KeyringSession &operator=(const KeyringSession &) = delete;

    // Starts the bus and the keyring; false, with Error() saying why, when either fails.
    bool Start(int timeoutMs = 20000);
    // No secret service at all: the session bus address names a socket that does not exist.
    bool StartWithoutService();

    QString Error() const { return error_; }
    // The temporary HOME; the keyring's files lie below it.
    QString Home() const { return dir_.path() + u'/'; }
    QString BusAddress() const { return busAddress_; }

    // Stops and resumes the keyring daemon, so that a test can meet a store that never answers.
    void Freeze();
    void Thaw();

private:
    bool PrepareFolders();
    bool WaitForSecretService(int timeoutMs);
    void Stop(pid_t &pid);

    QTemporaryDir dir_;
    QString error_;
    QString busAddress_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    bool frozen_ = false;
};

} // namespace kalvuna::test

// main() of a test that needs the Secret Service: the private session first, then the application.
#define KALVUNA_KEYRING_TEST_MAIN(TestObject)                                                                          \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        kalvuna::test::KeyringSession keyringSession;                                                                  \
        if (!keyringSession.Start()) {                                                                                 \
            qCritical("no private keyring session: %s", qPrintable(keyringSession.Error()));                           \
            return 1;                                                                                                  \
        }                                                                                                              \
        QCoreApplication app(argc, argv);                                                                              \
        TestObject testObject(keyringSession);                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&testObject, argc, argv);                                                                  \
    }
