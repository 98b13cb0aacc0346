/*
 * Parses the program's arguments into a CommandLine, which either carries options for a run or an
 * exitCode together with text to print. Checks run in a fixed order. Parser errors and positional
 * arguments come first, with code 2. Help and version follow, with code 0. Then each option is
 * checked, and every failure gives code 2 with a hint to "--help". WithoutQtOptions strips the
 * options Qt takes for itself, so the parser does not report them as unknown. WorstExit picks one
 * code from several by a fixed priority, and OptionsFor turns the parsed line into the main
 * window's options.
 */
#include "app/CommandLine.h"

#include "app/ProgramFolder.h"
#include "app/ProgramTexts.h"
#include "app/Unit1.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <tuple>

namespace kalvuna {

namespace {

QString HelpText(const QString &program)
{
    // %1 is the program's file name and %2 the built-in host. The list of exit codes follows the
    // priority WorstExit uses.
    return QStringLiteral("Aufruf: %1 [Optionen]\n"
                          "Sammelt die Bilder eines Accounts über die API des Dienstes.\n"
                          "\n"
                          "Optionen:\n"
                          "  --api-host HOST[:PORT]  Host der API (Vorgabe: %2)\n"
                          "  --ca-file DATEI         PEM-Datei mit Zertifizierungsstellen, denen zusätzlich\n"
                          "                          zu denen des Systems vertraut wird\n"
                          "  --neue-bilder           Crawlt die Bilder und ergänzt die neuen, ohne Fenster,\n"
                          "                          und endet dann.\n"
                          "  --pruefen               Prüft die Bilder gegen ihre Prüfsummen, ohne Fenster;\n"
                          "                          Exit-Code 0 nichts verändert, 1 Bilder verändert,\n"
                          "                          4 Ordner belegt, 5 Index oder Sperre unlesbar\n"
                          "  --ordner ORDNER         Programm-Ordner (account.txt, kalvuna.ini, tmp, images)\n"
                          "  --bekannte N            Mit --neue-bilder: das Crawlen endet nach der Seite, auf\n"
                          "                          der N Beiträge in Folge schon vorhanden sind (Vorgabe: 50;\n"
                          "                          0: alle Seiten)\n"
                          "  --warten-hoechstens MINUTEN\n"
                          "                          Mit --neue-bilder: so lange wartet der Lauf höchstens auf\n"
                          "                          die Grenze der Graph API (Vorgabe: 60)\n"
                          "  --auch-entfernte        Mit --neue-bilder: auch entfernte Bilder wieder holen;\n"
                          "                          crawlt alle Seiten\n"
                          "  --token-file DATEI      Mit --neue-bilder: das Access-Token aus der ersten Zeile\n"
                          "                          der Datei statt aus dem Schlüsselbund; nur für ihren\n"
                          "                          Besitzer lesbar\n"
                          "  -h, --help              Zeigt diese Hilfe an.\n"
                          "  -v, --version           Zeigt die Version an.\n"
                          "Mit Fenster auch die Optionen von Qt (-style NAME, -platform NAME, -reverse …).\n"
                          "\n"
                          "Exit-Codes von --neue-bilder:\n"
                          "  0  alle neuen Bilder gespeichert, oder nichts Neues\n"
                          "  1  einige Bilder fehlgeschlagen\n"
                          "  2  falsche Option oder falsches Argument\n"
                          "  3  kein Account oder Token, oder das Crawlen schlug fehl (das bis dahin\n"
                          "     Gefundene ist geladen)\n"
                          "  4  der Ordner wird von einem anderen Kalvuna benutzt\n"
                          "  5  die lokale Kopie konnte nicht gehalten werden (Datenträger voll,\n"
                          "     index.txt unlesbar, ein Eintrag schlug fehl)\n"
                          "  6  das Crawlen endete vorzeitig (Grenze der Graph API, Fehler, die ein neuer\n"
                          "     Versuch beheben kann); das Gefundene ist geladen, der nächste Lauf macht\n"
                          "     an dieser Stelle weiter\n"
                          "Trifft ein Lauf mehrere, gilt der erste in der Folge 5, 4, 3, 1, 6, 0.\n")
        .arg(program, QStringLiteral(KALVUNA_API_HOST));
}

// The returned line carries only the code and the texts; every other field keeps its default.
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
    // Only the file name of the first argument is used, so "/usr/bin/kalvuna" prints as "kalvuna";
    // an empty list falls back to a fixed name.
    const QString program = arguments.isEmpty() ? QStringLiteral("kalvuna") : QFileInfo(arguments.front()).fileName();
    QCommandLineParser parser;
    // A single-dash word such as "-ordner" is read as one long option, not as a cluster of
    // one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The empty description and the given value name make this an option that takes a value.
    const QCommandLineOption apiHost(QStringLiteral("api-host"), {}, QStringLiteral("HOST"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), {}, QStringLiteral("DATEI"));
    const QCommandLineOption newImages(QStringLiteral("neue-bilder"));
    const QCommandLineOption folder(QStringLiteral("ordner"), {}, QStringLiteral("ORDNER"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"), {}, QStringLiteral("DATEI"));
    const QCommandLineOption known(QStringLiteral("bekannte"), {}, QStringLiteral("N"));
    const QCommandLineOption waitAtMost(QStringLiteral("warten-hoechstens"), {}, QStringLiteral("MINUTEN"));
    const QCommandLineOption alsoRemoved(QStringLiteral("auch-entfernte"));
    const QCommandLineOption check(QStringLiteral("pruefen"));
    // Help and version each answer to a one-letter name and a long name.
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOptions(
        {apiHost, caFile, newImages, folder, tokenFile, known, waitAtMost, alsoRemoved, check, help, version});

    const QString tryHelp = QStringLiteral("\n\"%1 --help\" zeigt die Optionen.\n").arg(program);
    // parse() fails on an unknown option or on an option without its value.
    if (!parser.parse(arguments)) {
        if (!parser.unknownOptionNames().isEmpty())
            return Ending(
                2, {},
                QStringLiteral("%1: unbekannte Option \"%2\"").arg(program, parser.unknownOptionNames().front()) +
                    tryHelp);
        // The parser's only other complaint: an option without its value.
        const QString option = parser.errorText().section(u'\'', 1, 1);
        // The option's name is taken from the first quoted span of the parser's error text.
        return Ending(2, {}, QStringLiteral("%1: der Option \"%2\" fehlt ihr Wert").arg(program, option) + tryHelp);
    }
    // Only the first positional argument is named in the message.
    if (!parser.positionalArguments().isEmpty())
        return Ending(
            2, {},
            QStringLiteral("%1: unerwartetes Argument \"%2\"").arg(program, parser.positionalArguments().front()) +
                tryHelp);
    // Help and version are decided before any option is checked, so "--help --pruefen
    // --neue-bilder" prints the help and ends with 0.
    if (parser.isSet(help))
        return Ending(0, HelpText(program), {});
    if (parser.isSet(version))
        return Ending(0, QLatin1String(ProgramTitleText) + u'\n', {});

    CommandLine line;
    line.apiHost = parser.value(apiHost);
    line.caFile = parser.value(caFile);
    // value() is also empty when the option is unset, so isSet separates "--api-host=" from no
    // option at all.
    if (parser.isSet(apiHost) && line.apiHost.isEmpty())
        return Ending(2, {}, QStringLiteral("%1: \"--api-host\" braucht einen Host").arg(program) + tryHelp);
    // The CA file must be an existing regular file; a directory is refused.
    if (parser.isSet(caFile) && !QFileInfo(line.caFile).isFile())
        return Ending(2, {},
                      QStringLiteral("%1: die CA-Datei \"%2\" gibt es nicht").arg(program, line.caFile) + tryHelp);
    line.newImages = parser.isSet(newImages);
    if (parser.isSet(folder)) {
        // Before the folder is looked at: ".." names one that exists, and it must not be used.
        if (const auto instance = RefusedUnitInstance(parser.value(folder)))
            return Ending(2, {},
                          QStringLiteral("%1: die Instanz \"%2\" nennt keinen Ordner in %3: ein Name darf nicht leer, "
                                         "\".\" oder \"..\" sein und kein \"/\" (auch nicht als \\x2f) enthalten")
                                  .arg(program, instance->name, instance->base) +
                              tryHelp);
        // The folder is checked only after the instance check has passed.
        const QFileInfo info(parser.value(folder));
        if (!info.isDir())
            return Ending(2, {},
                          QStringLiteral("%1: den Ordner \"%2\" gibt es nicht").arg(program, parser.value(folder)) +
                              tryHelp);
        // The stored folder is absolute and cleaned, so "./data/../x" becomes "x" under the
        // current directory.
        line.programDir = QDir::cleanPath(info.absoluteFilePath());
    }
    line.check = parser.isSet(check);
    // Both are runs without a window, and only one can be asked for.
    if (line.check && line.newImages)
        return Ending(
            2, {}, QStringLiteral("%1: \"--pruefen\" und \"--neue-bilder\" schließen sich aus").arg(program) + tryHelp);
    line.tokenFile = parser.value(tokenFile);
    // The dependency on --neue-bilder is checked before emptiness, so an empty --token-file
    // without --neue-bilder reports the dependency.
    if (parser.isSet(tokenFile) && !line.newImages)
        return Ending(2, {},
                      QStringLiteral("%1: \"--token-file\" gilt nur mit \"--neue-bilder\"").arg(program) + tryHelp);
    if (parser.isSet(tokenFile) && line.tokenFile.isEmpty())
        return Ending(2, {}, QStringLiteral("%1: \"--token-file\" braucht eine Datei").arg(program) + tryHelp);
    // Each tuple pairs an option with its name for messages and a pointer into line where the
    // value goes.
    for (const auto &[option, name, target] :
         {std::tuple{&known, "--bekannte", &line.knownInARow},
          std::tuple{&waitAtMost, "--warten-hoechstens", &line.waitAtMostMinutes}}) {
        // An unset option keeps the default of 50 or 60.
        if (!parser.isSet(*option))
            continue;
        if (!line.newImages)
            return Ending(
                2, {},
                QStringLiteral("%1: \"%2\" gilt nur mit \"--neue-bilder\"").arg(program, QLatin1String(name)) +
                    tryHelp);
        bool number = false;
        const QString text = parser.value(*option);
        // toUInt alone does not enforce the digits-only rule, so the check below also looks at
        // every character.
        const uint value = text.toUInt(&number);
        // Digits alone: no sign, no blank; a year of minutes at most.
        const bool digits =
            !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        // The same upper bound applies to --bekannte. "525601" and "-1" are refused, and "0" is
        // accepted. After this check the value fits in an int.
        if (!number || !digits || value > 525600)
            return Ending(2, {},
                          QStringLiteral("%1: \"%2\" braucht eine Zahl ab 0.").arg(program, QLatin1String(name)) +
                              tryHelp);
        *target = int(value);
    }
    // Like the other options that need --neue-bilder, it is checked only after its value has been
    // read.
    line.alsoRemoved = parser.isSet(alsoRemoved);
    if (line.alsoRemoved && !line.newImages)
        return Ending(2, {},
                      QStringLiteral("%1: \"--auch-entfernte\" gilt nur mit \"--neue-bilder\"").arg(program) + tryHelp);
    return line;
}

// Argument 0 is always kept, and so are words without a leading dash and a bare "--". Every other
// argument is matched by name against the two lists.
QStringList WithoutQtOptions(const QStringList &arguments)
{
    // Qt's own options, as Qt 6 reads them off the command line; each may also come with "--"
    // and, if it takes a value, as "-name=value".
    static const QStringList withValue{
        QStringLiteral("platform"),        QStringLiteral("platformpluginpath"),
        QStringLiteral("platformtheme"),   QStringLiteral("plugin"),
        QStringLiteral("qwindowgeometry"), QStringLiteral("geometry"),
        QStringLiteral("qwindowtitle"),    QStringLiteral("title"),
        QStringLiteral("qwindowicon"),     QStringLiteral("icon"),
        QStringLiteral("session"),         QStringLiteral("name"),
        QStringLiteral("style"),           QStringLiteral("stylesheet"),
        QStringLiteral("display"),         QStringLiteral("visual"),
    };
    static const QStringList alone{
        QStringLiteral("reverse"),       QStringLiteral("widgetcount"), QStringLiteral("nograb"),
        QStringLiteral("dograb"),        QStringLiteral("sync"),        QStringLiteral("testability"),
        QStringLiteral("qmljsdebugger"),
    };
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (i == 0 || !argument.startsWith(u'-') || argument == QStringLiteral("--")) {
            kept << argument;
            continue;
        }
        // The name drops one or two leading dashes and anything from '=' on:
        // "--platform=offscreen" gives "platform", and "-style" gives "style".
        const QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1).section(u'=', 0, 0);
        const bool valueInside = argument.contains(u'=');
        if (withValue.contains(name)) {
            // Without "=value" the value is the next argument, so it is skipped as well: "-style
            // Fusion" drops both words.
            if (!valueInside)
                ++i;
        } else if (!alone.contains(name)) {
            kept << argument;
        }
    }
    return kept;
}

// The codes are scanned in priority order and the first one present wins: {1, 6, 3} gives 3. Codes
// not in the list are ignored, and with none present the result is ExitOk.
int WorstExit(std::initializer_list<int> codes)
{
    // A bad option ends a run before it does anything, so it never meets another code.
    for (const int code :
         {ExitUsage, ExitCopyNotKept, ExitFolderBusy, ExitNothingCrawled, ExitSomeFailed, ExitGoesOn}) {
        if (std::find(codes.begin(), codes.end(), code) != codes.end())
            return code;
    }
    return ExitOk;
}

FormOptions OptionsFor(const CommandLine &line)
{
    // Fields not set here keep the defaults of FormOptions.
    FormOptions options;
    // One host for both APIs: the demo service speaks both.
    if (!line.apiHost.isEmpty()) {
        options.apiHost = line.apiHost;
        options.graphHost = line.apiHost;
    }
    // The CA file and the folder are passed on even when empty.
    options.extraCaFile = line.caFile;
    options.programDir = line.programDir;
    return options;
}

} // namespace kalvuna
