#include "app/CommandLine.h"
#include "app/CopyCommands.h"
#include "app/HeadlessRun.h"
#include "app/Unit1.h"
#include "platform/WorkPool.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>

namespace {

int Ended(const kalvuna::CommandLine &line)
{
    std::fputs(line.standardOutput.toLocal8Bit().constData(), stdout);
    std::fputs(line.standardError.toLocal8Bit().constData(), stderr);
    return *line.exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // --help, --version, the run without a window and a faulty option need no display: told from
    // the raw arguments, before Qt looks for one. A run without a window takes no option of Qt's.
    const kalvuna::CommandLine raw = kalvuna::ParseCommandLine(arguments);
    const bool headless = raw.newImages || raw.check || arguments.contains(QStringLiteral("--neue-bilder")) ||
                          arguments.contains(QStringLiteral("--pruefen"));
    if (raw.exitCode == 0 || (headless && raw.exitCode))
        return Ended(raw);
    const kalvuna::CommandLine own = kalvuna::ParseCommandLine(kalvuna::WithoutQtOptions(arguments));
    if (own.exitCode)
        return Ended(own);
    if (headless) {
        // Qt is shown only the program's name: the options are the program's own.
        int qtArgc = argc > 0 ? 1 : 0;
        QCoreApplication application(qtArgc, argv);
        return raw.check ? kalvuna::RunCopyCheckWithoutWindow(raw) : kalvuna::RunNewImagesWithoutWindow(raw);
    }

    // Qt takes its own options (-style, -platform, -display, -reverse, -qwindowgeometry...) out
    // of the list; the program's are what is left.
    QApplication application(argc, argv);
    const kalvuna::CommandLine line = kalvuna::ParseCommandLine(QCoreApplication::arguments());
    if (line.exitCode)
        return Ended(line);
    kalvuna::TForm1 form(kalvuna::OptionsFor(line));
    form.show();
    const int code = application.exec();
    // Nothing of the pool's runs on while the libraries are taken down.
    kalvuna::WorkPool::Shared().Finish(1000);
    return code;
}
