/*
 * Exercises SecretStore against a keyring in a private test session: plain Read, Write and Remove,
 * the job-based StartRead and StartWrite with their Wait, Succeeded and ErrorMessage results, and
 * the German text for keychain errors. Every test shares one store under the service name
 * Kalvuna-Test and the entry "key", which init clears before each test. The session can be frozen
 * so the keyring stops answering. Tests that freeze it thaw it themselves, and init thaws it again
 * in case a failed check returned before that.
 */
#include "platform/Stop.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Gate.h"
#include "tests/support/KeyringSession.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QtTest>

#include <qt6keychain/keychain.h>

using namespace kalvuna;

// The store against gnome-keyring in a private session.
class TestSecretStore : public QObject {
    Q_OBJECT
public:
    // The session is held by reference, so it must outlive the test object; Freeze, Thaw and Home
    // all go to it.
    explicit TestSecretStore(test::KeyringSession &session) : session_(session) {}

private slots:
    void init();
    void missingEntry();
    void writeReadReplace_data();
    void writeReadReplace();
    void removeEntry();
    void servicesAndKeysAreSeparate();
    void readAllowedByTheEntryBeside_data();
    void readAllowedByTheEntryBeside();
    void writeSeveral();
    void secretInNoFile();
    void storeThatAnswersLate();
    void stopWhileTheStoreIsSilent();
    void refusalsInGerman_data();
    void refusalsInGerman();

private:
    test::KeyringSession &session_;
    // Read, Write and Remove are called on this const member, so they are usable on a const
    // SecretStore.
    const SecretStore store_{QStringLiteral("Kalvuna-Test")};
};

void TestSecretStore::init()
{
    // QtTest runs init before every test function. A failing QVERIFY returns at once, so a frozen
    // test may stop before its own Thaw, and this call keeps the next test from meeting a silent
    // keyring.
    session_.Thaw();
    // Clears only the shared entry; tests that use other keys remove those themselves.
    store_.Remove(QStringLiteral("key"));
}

void TestSecretStore::missingEntry()
{
    // An absent entry reads as nullopt, not as an empty string, whether init removed it or it
    // never existed.
    QCOMPARE(store_.Read(QStringLiteral("key")), std::nullopt);
    QCOMPARE(store_.Read(QStringLiteral("never-written")), std::nullopt);
}

void TestSecretStore::writeReadReplace_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("plain") << QStringLiteral("abc123") << QStringLiteral("xyz");
    QTest::newRow("umlauts and a surrogate pair") << QStringLiteral("Grüße-\U0001F600") << QStringLiteral("ß");
    QTest::newRow("blanks and separators kept") << QStringLiteral(" a:b/c\td ") << QStringLiteral("a\r\nb");
    QTest::newRow("long") << QString(5000, u'k') << QStringLiteral("short");
    QTest::newRow("to empty") << QStringLiteral("was-here") << QString();
}

void TestSecretStore::writeReadReplace()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    store_.Write(QStringLiteral("key"), first);
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QStringLiteral("<none>")), first);
    // Writing to the same key replaces the value rather than adding a second entry, as the second
    // read shows.
    store_.Write(QStringLiteral("key"), second);
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QStringLiteral("<none>")), second);
}

void TestSecretStore::removeEntry()
{
    store_.Write(QStringLiteral("key"), QStringLiteral("gone soon"));
    store_.Remove(QStringLiteral("key"));
    QCOMPARE(store_.Read(QStringLiteral("key")), std::nullopt);
    // Removing an entry that is already gone must return without failing the test.
    store_.Remove(QStringLiteral("key"));
}

void TestSecretStore::servicesAndKeysAreSeparate()
{
    const SecretStore other(QStringLiteral("Kalvuna-Other"));
    store_.Write(QStringLiteral("key"), QStringLiteral("mine"));
    other.Write(QStringLiteral("key"), QStringLiteral("theirs"));
    store_.Write(QStringLiteral("key2"), QStringLiteral("second key"));
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QString()), QStringLiteral("mine"));
    QCOMPARE(other.Read(QStringLiteral("key")).value_or(QString()), QStringLiteral("theirs"));
    other.Remove(QStringLiteral("key"));
    store_.Remove(QStringLiteral("key2"));
    // Neither the same key under another service nor another key under the same service touched
    // "mine", and removing those two leaves it in place.
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QString()), QStringLiteral("mine"));
}

void TestSecretStore::readAllowedByTheEntryBeside_data()
{
    QTest::addColumn<QString>("entry"); // "<none>": none
    QTest::addColumn<QString>("beside");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("withheld");
    QTest::addColumn<bool>("besideAsked");
    const QString none = QStringLiteral("<none>");
    // The entry beside allows "mine", and nothing at all.
    QTest::newRow("no entry") << none << QStringLiteral("mine") << none << false << false;
    // With no entry to read, as in the row above, the callback is never asked; in every row where
    // an entry exists it is.
    QTest::newRow("nothing beside") << QStringLiteral("tok") << none << QStringLiteral("tok") << false << true;
    QTest::newRow("allowed") << QStringLiteral("tok") << QStringLiteral("mine") << QStringLiteral("tok") << false
                             << true;
    QTest::newRow("withheld") << QStringLiteral("tok") << QStringLiteral("theirs") << none << true << true;
    // An empty string beside is a saved value, so the callback gets it as present. It is not
    // "mine", so the read is withheld, unlike the "nothing beside" row.
    QTest::newRow("empty beside is no missing one") << QStringLiteral("tok") << QString() << none << true << true;
    QTest::newRow("empty entry allowed") << QString() << QStringLiteral("mine") << QString() << false << true;
}

void TestSecretStore::readAllowedByTheEntryBeside()
{
    QFETCH(QString, entry);
    QFETCH(QString, beside);
    QFETCH(QString, text);
    QFETCH(bool, withheld);
    QFETCH(bool, besideAsked);
    const QString none = QStringLiteral("<none>");
    const QString besideKey = QStringLiteral("key beside");
    // The entry beside lives under its own key, which init does not clear, so it is removed here
    // before the row sets it up and again at the end.
    store_.Remove(besideKey);
    if (entry != none)
        store_.Write(QStringLiteral("key"), entry);
    if (beside != none)
        store_.Write(besideKey, beside);
    bool asked = false;
    // StartRead hands the callback the saved value under besideKey, or nullopt when there is none.
    // A false answer makes the job report Withheld with no Text.
    const std::unique_ptr<SecretJob> read =
        store_.StartRead(QStringLiteral("key"), besideKey, [&asked](const std::optional<QString> &saved) {
            asked = true;
            return !saved || *saved == QLatin1String("mine");
        });
    read->Wait(nullptr);
    // A withheld read still counts as success: Succeeded is required in every row, the withheld
    // ones too, and ErrorMessage is only printed on failure.
    QVERIFY2(read->Succeeded(), qPrintable(read->ErrorMessage()));
    QCOMPARE(read->Text().value_or(none), text);
    QCOMPARE(read->Withheld(), withheld);
    QCOMPARE(asked, besideAsked);
    store_.Remove(besideKey);
}

void TestSecretStore::writeSeveral()
{
    const QString second = QStringLiteral("key2");
    store_.Write(QStringLiteral("key"), QStringLiteral("old"));
    // One job writes several key and text pairs: it replaces the old value of "key" and creates
    // "key2" together.
    const std::unique_ptr<SecretJob> write =
        store_.StartWrite({{QStringLiteral("key"), QStringLiteral("first")}, {second, QStringLiteral("second")}});
    write->Wait(nullptr);
    QVERIFY2(write->Succeeded(), qPrintable(write->ErrorMessage()));
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QString()), QStringLiteral("first"));
    QCOMPARE(store_.Read(second).value_or(QString()), QStringLiteral("second"));
    store_.Remove(second);

    // Nothing to write: done at once.
    const std::unique_ptr<SecretJob> nothing = store_.StartWrite(QList<std::pair<QString, QString>>{});
    QVERIFY(nothing->IsFinished() && nothing->Succeeded());
}

void TestSecretStore::secretInNoFile()
{
    // Kept as bytes so the same sequence can be searched in raw file contents; the string is plain
    // ASCII, so Latin-1 and UTF-8 hold it alike.
    const QByteArray secret = "s3cret-in-the-keyring-only";
    store_.Write(QStringLiteral("key"), QString::fromLatin1(secret));
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QString()), QString::fromLatin1(secret));
    int files = 0;
    // Walks every file under the temporary home, hidden ones and those in subdirectories included.
    // It fails naming the first file whose bytes contain the secret and skips files that cannot be
    // opened.
    QDirIterator it(session_.Home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        ++files;
        QVERIFY2(!file.readAll().contains(secret), qPrintable(file.fileName()));
    }
    // The keyring itself is a file under the temporary home: the store is the private one.
    QVERIFY(QFileInfo::exists(session_.Home() + QStringLiteral("data/keyrings/login.keyring")));
    // At least one file must have been read, or the search above would pass without looking at
    // anything.
    QVERIFY(files > 0);
}

void TestSecretStore::storeThatAnswersLate()
{
    // From here the keyring does not answer, so the write started next cannot finish until the
    // thaw.
    session_.Freeze();
    const std::unique_ptr<SecretJob> write = store_.StartWrite(QStringLiteral("key"), QStringLiteral("late"));
    // Starts true so the check below passes only if the callback really ran and saw the job still
    // open.
    bool finishedWhileFrozen = true;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // Ticks every 50 ms, so twenty ticks keep the keyring frozen for about 20 × 50 = 1000 ms.
    ticker.start(50);
    // Thawed once the event loop has gone round twenty times meanwhile.
    test::WhenTrue(
        &ticker, [&ticks] { return ticks >= 20; },
        [&] {
            finishedWhileFrozen = write->IsFinished();
            session_.Thaw();
        });
    // Waits for the real answer however long it takes; the event loop runs meanwhile.
    write->Wait(nullptr);
    QVERIFY(!finishedWhileFrozen);
    // Twenty ticks can only be counted if Wait kept the event loop running while it waited.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QVERIFY2(write->Succeeded(), qPrintable(write->ErrorMessage()));
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QString()), QStringLiteral("late"));
}

void TestSecretStore::stopWhileTheStoreIsSilent()
{
    session_.Freeze();
    StopSignal stop;
    // The first turn of the event loop is inside the write's wait on the silent store.
    QTimer::singleShot(0, &stop, &StopSignal::Request);
    QElapsedTimer clock;
    clock.start();
    bool stopped = false;
    // Given a stop signal, Write throws Stopped once the stop is requested instead of returning
    // normally.
    try {
        store_.Write(QStringLiteral("key"), QStringLiteral("maybe"), &stop);
    } catch (const Stopped &) {
        stopped = true;
    }
    QVERIFY(stopped);
    // Finishing under 5000 ms shows the write gave up on the stop request rather than waiting for
    // the frozen keyring.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    session_.Thaw();
    // The request goes on in the store once it wakes; the store works as before.
    store_.Write(QStringLiteral("key"), QStringLiteral("after"));
    QCOMPARE(store_.Read(QStringLiteral("key")).value_or(QString()), QStringLiteral("after"));
}

void TestSecretStore::refusalsInGerman_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("message");
    const QString noLogin =
        QStringLiteral("Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d");
    // The text is a fixed German sentence for the kind of error with the detail in parentheses.
    // AccessDenied and AccessDeniedByUser share the same sentence.
    QTest::newRow("unlock refused") << int(QKeychain::AccessDenied) << QStringLiteral("Unlock failed")
                                    << QStringLiteral("Der Schlüsselbund wurde nicht entsperrt. (Unlock failed)");
    QTest::newRow("unlock cancelled") << int(QKeychain::AccessDeniedByUser) << QStringLiteral("Prompt dismissed")
                                      << QStringLiteral("Der Schlüsselbund wurde nicht entsperrt. (Prompt dismissed)");
    // Only this exact detail, the missing login collection, picks the sentence about no default
    // keyring; any other missing object, as in the next row, gets the general failure sentence.
    QTest::newRow("no default collection")
        << int(QKeychain::OtherError) << noLogin
        << QStringLiteral("Im Schlüsselbund ist noch kein Standard-Schlüsselbund eingerichtet. (") + noLogin + u')';
    QTest::newRow("another missing object")
        << int(QKeychain::OtherError) << QStringLiteral("Object does not exist at path /x/y")
        << QStringLiteral("Der Zugriff auf den Schlüsselbund ist fehlgeschlagen. (Object does not exist at path /x/y)");
    // With no backend and an empty detail, no parentheses are appended.
    QTest::newRow("no store") << int(QKeychain::NoBackendAvailable) << QString()
                              << QStringLiteral("Es ist kein Schlüsselbund erreichbar.");
    // A missing entry is not an error to show, so the text is empty.
    QTest::newRow("missing entry") << int(QKeychain::EntryNotFound) << QStringLiteral("not found") << QString();
}

void TestSecretStore::refusalsInGerman()
{
    QFETCH(int, error);
    QFETCH(QString, detail);
    QFETCH(QString, message);
    // The error code goes in as an int, matching how the enum values were put into the data
    // column.
    QCOMPARE(SecretStoreErrorText(error, detail), message);
}

KALVUNA_KEYRING_TEST_MAIN(TestSecretStore)
#include "tst_secretstore.moc"
