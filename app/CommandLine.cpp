#include "app/CommandLine.h"

#include "app/ProgramTexts.h"
#include "app/Unit1.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace kalvuna {

namespace {

QString HelpText(const QString &program)
{
    return QStringLiteral("Aufruf: %1 [Optionen]\n"
                          "Sammelt die Bilder eines Accounts über die API des Dienstes.\n"
                          "\n"
                          "Optionen:\n"
                          "  --api-host HOST[:PORT]  Host der API (Vorgabe: %2)\n"
                          "  --ca-file DATEI         PEM-Datei mit Zertifizierungsstellen, denen zusätzlich\n"
                          "                          zu denen des Systems vertraut wird\n"
                          "  --neue-bilder           Crawlt die Bilder und ergänzt die neuen, ohne Fenster,\n"
                          "                          und endet dann.\n"
                          "  --auch-entfernte        Mit --neue-bilder: auch die aus dem Ordner entfernten\n"
                          "                          Bilder wieder holen\n"
                          "  --pruefen               Prüft die Bilder gegen ihre Prüfsummen, ohne Fenster;\n"
                          "                          Exit-Code 0 nichts verändert, 1 Bilder verändert,\n"
                          "                          4 Ordner belegt, 5 Index oder Sperre unlesbar\n"
                          "  --ordner ORDNER         Programm-Ordner (account.txt, kalvuna.ini, tmp, images)\n"
                          "  --token-file DATEI      Mit --neue-bilder: das Access-Token aus der ersten Zeile\n"
                          "                          der Datei statt aus dem Schlüsselbund; nur für ihren\n"
                          "                          Besitzer lesbar\n"
                          "  -h, --help              Zeigt diese Hilfe an.\n"
                          "  -v, --version           Zeigt die Version an.\n"
                          "\n"
                          "Exit-Codes von --neue-bilder:\n"
                          "  0  alle neuen Bilder gespeichert, oder nichts Neues\n"
                          "  1  einige Bilder fehlgeschlagen\n"
                          "  2  falsche Option oder falsches Argument\n"
                          "  3  kein Account oder Token, oder das Crawlen schlug fehl: nichts geladen\n"
                          "  4  der Ordner wird von einem anderen Kalvuna benutzt\n"
                          "  5  die lokale Kopie konnte nicht gehalten werden (Datenträger voll,\n"
                          "     index.txt unlesbar, ein Eintrag schlug fehl)\n")
        .arg(program, QStringLiteral(KALVUNA_API_HOST));
}

CommandLine Ending(int code, QString out, QString err)
{
    CommandLine line;
    line.exitCode = code;
    line.standardOutput = std::move(out);
    line.standardError = std::move(err);
    return line;
}

} // namespace

CommandLine ParseCommandLine(const QStringList &arguments)
{
    const QString program = arguments.isEmpty() ? QStringLiteral("kalvuna") : QFileInfo(arguments.front()).fileName();
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption apiHost(QStringLiteral("api-host"), {}, QStringLiteral("HOST"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), {}, QStringLiteral("DATEI"));
    const QCommandLineOption newImages(QStringLiteral("neue-bilder"));
    const QCommandLineOption folder(QStringLiteral("ordner"), {}, QStringLiteral("ORDNER"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"), {}, QStringLiteral("DATEI"));
    const QCommandLineOption alsoRemoved(QStringLiteral("auch-entfernte"));
    const QCommandLineOption check(QStringLiteral("pruefen"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOptions({apiHost, caFile, newImages, folder, tokenFile, alsoRemoved, check, help, version});

    const QString tryHelp = QStringLiteral("\n\"%1 --help\" zeigt die Optionen.\n").arg(program);
    if (!parser.parse(arguments)) {
        if (!parser.unknownOptionNames().isEmpty())
            return Ending(2, {}, QStringLiteral("%1: unbekannte Option \"%2\"").arg(program, parser.unknownOptionNames().front()) + tryHelp);
        // The parser's only other complaint: an option without its value.
        const QString option = parser.errorText().section(u'\'', 1, 1);
        return Ending(2, {}, QStringLiteral("%1: der Option \"%2\" fehlt ihr Wert").arg(program, option) + tryHelp);
    }
    if (!parser.positionalArguments().isEmpty())
        return Ending(2, {}, QStringLiteral("%1: unerwartetes Argument \"%2\"").arg(program, parser.positionalArguments().front()) + tryHelp);
    if (parser.isSet(help))
        return Ending(0, HelpText(program), {});
    if (parser.isSet(version))
        return Ending(0, QLatin1String(ProgramTitleText) + u'\n', {});

    CommandLine line;
    line.apiHost = parser.value(apiHost);
    line.caFile = parser.value(caFile);
    if (parser.isSet(apiHost) && line.apiHost.isEmpty())
        return Ending(2, {}, QStringLiteral("%1: \"--api-host\" braucht einen Host").arg(program) + tryHelp);
    if (parser.isSet(caFile) && !QFileInfo(line.caFile).isFile())
        return Ending(2, {}, QStringLiteral("%1: die CA-Datei \"%2\" gibt es nicht").arg(program, line.caFile) + tryHelp);
    line.newImages = parser.isSet(newImages);
    if (parser.isSet(folder)) {
        const QFileInfo info(parser.value(folder));
        if (!info.isDir())
            return Ending(2, {}, QStringLiteral("%1: den Ordner \"%2\" gibt es nicht").arg(program, parser.value(folder)) + tryHelp);
        line.programDir = QDir::cleanPath(info.absoluteFilePath());
    }
    line.fetchRemoved = parser.isSet(alsoRemoved);
    line.check = parser.isSet(check);
    if (line.fetchRemoved && !line.newImages)
        return Ending(2, {}, QStringLiteral("%1: \"--auch-entfernte\" gilt nur mit \"--neue-bilder\"").arg(program) + tryHelp);
    if (line.check && line.newImages)
        return Ending(2, {}, QStringLiteral("%1: \"--pruefen\" und \"--neue-bilder\" schließen sich aus").arg(program) + tryHelp);
    line.tokenFile = parser.value(tokenFile);
    if (parser.isSet(tokenFile) && !line.newImages)
        return Ending(2, {}, QStringLiteral("%1: \"--token-file\" gilt nur mit \"--neue-bilder\"").arg(program) + tryHelp);
    if (parser.isSet(tokenFile) && line.tokenFile.isEmpty())
        return Ending(2, {}, QStringLiteral("%1: \"--token-file\" braucht eine Datei").arg(program) + tryHelp);
    return line;
}

FormOptions OptionsFor(const CommandLine &line)
{
    FormOptions options;
    // One host for both APIs: the demo service speaks both.
    if (!line.apiHost.isEmpty()) {
        options.apiHost = line.apiHost;
        options.graphHost = line.apiHost;
    }
    options.extraCaFile = line.caFile;
    options.programDir = line.programDir;
    return options;
}

} // namespace kalvuna
