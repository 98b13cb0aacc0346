/*
 * Builds a private desktop session for tests. PrepareFolders points HOME and the XDG variables at
 * a temporary folder and drops the variables that lead to the user's own session. Start then
 * writes a bus config, launches dbus-daemon and reads its address, and launches
 * gnome-keyring-daemon with a random password on its stdin. Finally it polls the new bus with
 * dbus-send until the org.freedesktop.secrets name has an owner. Spawn and RunToEnd are the
 * process helpers underneath. busPid_ and keyringPid_ are the state that Stop, Freeze, Thaw and
 * WaitForSecretService share, and each of them resets a pid to -1 once that process is gone.
 */
#include "tests/support/KeyringSession.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kalvuna::test {

namespace {

using Clock = std::chrono::steady_clock;

// A spawned process and the parent's ends of its pipes; -1 marks a failed start or a pipe that was
// not asked for.
struct Child {
    pid_t pid = -1;
    int stdinFd = -1;  // write end, when asked for
    int stdoutFd = -1; // read end, when asked for
};

// Starts a program with its output going to a log file (or a pipe), killed by the kernel when
// this process dies. Only async-signal-safe calls between fork and exec.
Child Spawn(const QString &program, const QStringList &arguments, const QString &logFile, bool pipeStdin,
            bool pipeStdout)
{
    Child child;
    const QByteArray path = QFile::encodeName(program);
    // argv is built before fork because allocating in the child is not async-signal-safe; storage
    // owns the bytes argv points into, so it must outlive execv.
    std::vector<QByteArray> storage{path};
    for (const QString &argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    // execv needs the argument array to end with a null pointer.
    argv.push_back(nullptr);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Everything is opened close-on-exec, so the program inherits only what dup2 puts on 0, 1 and
    // 2, because dup2 clears that flag on the copy.
    if ((pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) || (pipeStdout && ::pipe2(out, O_CLOEXEC) != 0))
        return child;
    // The log is opened for appending, so repeated runs that share one log, like the dbus-send
    // rounds, add to it instead of overwriting it.
    const int log = ::open(QFile::encodeName(logFile).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // PR_SET_PDEATHSIG only covers a parent death that happens after the call. If the parent
        // died before it, getppid no longer matches the pid read before fork, and the child exits
        // instead of running on.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(pipeStdin ? in[0] : devNull, 0);
        ::dup2(pipeStdout ? out[1] : log, 1);
        ::dup2(log, 2);
        ::execv(path.constData(), argv.data());
        ::_exit(127);
    }
    // The parent closes the child's ends at once. If it kept the write end of stdout, its own
    // reads would never see end-of-file.
    for (int fd : {in[0], out[1], log, devNull})
        if (fd >= 0)
            ::close(fd);
    // When fork fails, the parent's pipe ends are closed too and pid stays -1, which every caller
    // checks.
    if (pid < 0) {
        for (int fd : {in[1], out[0]})
            if (fd >= 0)
                ::close(fd);
        return child;
    }
    child.pid = pid;
    child.stdinFd = in[1];
    child.stdoutFd = out[0];
    return child;
}

// Runs a program to its end, at most timeoutMs; its output, or nothing when it failed.
std::optional<QByteArray> RunToEnd(const QString &program, const QStringList &arguments, const QString &logFile,
                                   int timeoutMs)
{
    // Only stdout is piped; stdin reads /dev/null and stderr goes to the log.
    Child child = Spawn(program, arguments, logFile, false, true);
    if (child.pid < 0)
        return std::nullopt;
    QByteArray output;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Each poll waits only for the time that is left, so the whole read is bounded by
        // timeoutMs. A poll that times out or is interrupted loops back to the deadline check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{child.stdoutFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::read(child.stdoutFd, chunk, sizeof chunk);
        if (got > 0)
            output.append(chunk, got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(child.stdoutFd);
    int status = 0;
    // With WNOHANG, 0 means the child has not exited yet; it is then killed and reaped, and the
    // run counts as failed.
    if (::waitpid(child.pid, &status, WNOHANG) == 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
        return std::nullopt;
    }
    // Death by a signal or a non-zero exit also gives nullopt, so callers only ever see the output
    // of a clean run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

// The last 2000 bytes of a log, for error messages; empty when the log cannot be opened.
QString Tail(const QString &logFile)
{
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll().right(2000));
}

// The 1 makes setenv replace a value that is already set.
void Set(const char *name, const QString &value)
{
    ::setenv(name, QFile::encodeName(value).constData(), 1);
}

} // namespace

KeyringSession::KeyringSession() = default;

KeyringSession::~KeyringSession()
{
    // Thaw comes first: a stopped process leaves SIGTERM pending, so Stop would wait out its three
    // seconds and fall back to SIGKILL.
    Thaw();
    Stop(keyringPid_);
    Stop(busPid_);
}

// Sends SIGTERM, then polls every 10 ms for up to 3 s before it sends SIGKILL and reaps. The pid
// is then set to -1, so a later call, for example from the destructor after a failed start, does
// nothing.
void KeyringSession::Stop(pid_t &pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

bool KeyringSession::PrepareFolders()
{
    // A QTemporaryDir that could not be created reports itself invalid; nothing is exported in
    // that case.
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    const QString home = dir_.path();
    for (const char *sub : {"run", "data", "config", "cache"}) {
        if (!QDir(home).mkpath(QLatin1String(sub))) {
            error_ = QStringLiteral("cannot create %1/%2").arg(home, QLatin1String(sub));
            return false;
        }
    }
    // run gets mode 0700, the permissions an XDG runtime folder is expected to have.
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Everything started after this, including the daemons and the application, resolves its files
    // under the temporary HOME.
    Set("HOME", home);
    Set("XDG_RUNTIME_DIR", home + QStringLiteral("/run"));
    Set("XDG_DATA_HOME", home + QStringLiteral("/data"));
    Set("XDG_CONFIG_HOME", home + QStringLiteral("/config"));
    Set("XDG_CACHE_HOME", home + QStringLiteral("/cache"));
    // Whatever points at the user's own session, keyring or desktop goes.
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "GNOME_KEYRING_PID", "SSH_AUTH_SOCK",
                             "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "KDE_SESSION_VERSION", "DISPLAY", "WAYLAND_DISPLAY"})
        ::unsetenv(name);
    return true;
}

// Starts no daemon. The address names a socket under run that is never created, so every attempt
// to connect to the session bus fails instead of reaching the user's bus.
bool KeyringSession::StartWithoutService()
{
    if (!PrepareFolders())
        return false;
    busAddress_ = QStringLiteral("unix:path=") + dir_.path() + QStringLiteral("/run/no-bus");
    Set("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    return true;
}

bool KeyringSession::Start(int timeoutMs)
{
    if (!PrepareFolders())
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Milliseconds left of the whole budget, never negative, shared by the address read and the
    // wait for the service. With 20000 ms and 1200 ms already spent, the wait gets 18800 ms.
    auto msLeft = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    const QString home = dir_.path();
    const QString busLog = home + QStringLiteral("/dbus.log");
    const QString keyringLog = home + QStringLiteral("/keyring.log");
    // The daemons are looked up on PATH, which PrepareFolders leaves as it was.
    const QString dbusDaemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    const QString keyringDaemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (dbusDaemon.isEmpty() || keyringDaemon.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon or gnome-keyring-daemon is not installed");
        return false;
    }

    // A bus of our own that activates nothing: only the daemon started below offers secrets.
    const QString config = home + QStringLiteral("/bus.conf");
    QFile configFile(config);
    // The socket is created under run, inside the temporary folder. The policy lets any connection
    // own and reach any name, as the keyring and a NotificationService both need.
    if (!configFile.open(QIODevice::WriteOnly) ||
        configFile.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                        "<auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                             .arg(home + QStringLiteral("/run"))
                             .toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write %1").arg(config);
        return false;
    }
    configFile.close();

    // With --nofork the spawned child is the daemon itself, so busPid_ is the process that Stop
    // signals. --print-address=1 writes the address to fd 1, which is the pipe.
    Child bus = Spawn(
        dbusDaemon,
        {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")},
        busLog, false, true);
    if (bus.pid < 0) {
        error_ = QStringLiteral("cannot start dbus-daemon");
        return false;
    }
    busPid_ = bus.pid;
    QByteArray line;
    // Chunks accumulate until the first newline arrives, until end of file, or until the budget
    // runs out.
    while (!line.contains('\n') && msLeft() > 0) {
        pollfd p{bus.stdoutFd, POLLIN, 0};
        if (::poll(&p, 1, msLeft()) <= 0)
            continue;
        char chunk[512];
        const ssize_t got = ::read(bus.stdoutFd, chunk, sizeof chunk);
        if (got > 0)
            line.append(chunk, got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(bus.stdoutFd);
    // On this failure busPid_ is already set, so the destructor still stops the bus.
    if (!line.contains('\n')) {
        error_ = QStringLiteral("dbus-daemon gave no address: %1").arg(Tail(busLog));
        return false;
    }
    // Only the first line is used, trimmed. It is exported so that dbus-send, the keyring daemon
    // and the application's own Qt bus connection all find this bus.
    busAddress_ = QString::fromLocal8Bit(line.left(line.indexOf('\n')).trimmed());
    Set("DBUS_SESSION_BUS_ADDRESS", busAddress_);

    // --unlock reads the password of the login keyring from stdin and creates the keyring.
    Child keyring =
        Spawn(keyringDaemon,
              {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")},
              keyringLog, true, false);
    if (keyring.pid < 0) {
        error_ = QStringLiteral("cannot start gnome-keyring-daemon");
        return false;
    }
    keyringPid_ = keyring.pid;
    // A random 64-bit number in base 36, at most 13 characters long, becomes the password of a
    // keyring that exists only for this session.
    const QByteArray password = QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    // One write has to take the whole password; a short write counts as a failure. Closing stdin
    // afterwards gives the daemon end of input.
    const bool written =
        ::write(keyring.stdinFd, password.constData(), static_cast<size_t>(password.size())) == password.size();
    ::close(keyring.stdinFd);
    if (!written) {
        error_ = QStringLiteral("gnome-keyring-daemon took no password: %1").arg(Tail(keyringLog));
        return false;
    }
    // If the budget is already used up, msLeft() is 0 and the wait fails at once.
    if (!WaitForSecretService(msLeft())) {
        error_ = QStringLiteral("the Secret Service did not appear on the private bus: %1").arg(Tail(keyringLog));
        return false;
    }
    return true;
}

// Asks the bus driver whether org.freedesktop.secrets has an owner, once per round through
// dbus-send, with 2 s for each call and 50 ms between rounds. dbus-send finds the bus through the
// exported DBUS_SESSION_BUS_ADDRESS.
bool KeyringSession::WaitForSecretService(int timeoutMs)
{
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (dbusSend.isEmpty())
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const QString log = dir_.path() + QStringLiteral("/dbus-send.log");
    while (Clock::now() < deadline) {
        const auto reply = RunToEnd(
            dbusSend,
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:org.freedesktop.secrets")},
            log, 2000);
        // --print-reply prints the result as text, and only "boolean true" counts as the name
        // being owned.
        if (reply && reply->contains("boolean true"))
            return true;
        int status = 0;
        // If the daemon has exited, this waitpid reaps it; keyringPid_ is cleared so that Stop and
        // Freeze skip it.
        if (::waitpid(keyringPid_, &status, WNOHANG) == keyringPid_) {
            keyringPid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// SIGSTOP cannot be caught, so the daemon stops answering while its bus connection stays open.
// frozen_ is set only when the signal was actually sent, so a second Freeze does nothing.
void KeyringSession::Freeze()
{
    if (keyringPid_ > 0 && !frozen_ && ::kill(keyringPid_, SIGSTOP) == 0)
        frozen_ = true;
}

// Undoes only a Freeze that took effect, and is a no-op once the daemon has been stopped or
// reaped.
void KeyringSession::Thaw()
{
    if (keyringPid_ > 0 && frozen_ && ::kill(keyringPid_, SIGCONT) == 0)
        frozen_ = false;
}

} // namespace kalvuna::test
