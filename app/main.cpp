#include "app/CommandLine.h"
#include "app/CopyCommands.h"
#include "app/HeadlessRun.h"
#include "app/Unit1.h"
#include "ui/ImageGallery.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const kalvuna::CommandLine line = kalvuna::ParseCommandLine(arguments);
    if (line.exitCode) {
        std::fputs(line.standardOutput.toLocal8Bit().constData(), stdout);
        std::fputs(line.standardError.toLocal8Bit().constData(), stderr);
        return *line.exitCode;
    }

    // Qt is shown only the program's name: the options above are the program's own.
    int qtArgc = argc > 0 ? 1 : 0;
    if (line.newImages) {
        // No window, so no display either.
        QCoreApplication application(qtArgc, argv);
        return kalvuna::RunNewImagesWithoutWindow(line);
    }
    if (line.check) {
        QCoreApplication application(qtArgc, argv);
        return kalvuna::RunCopyCheckWithoutWindow(line);
    }
    QApplication application(qtArgc, argv);
    kalvuna::TForm1 form(kalvuna::OptionsFor(line));
    form.show();
    const int code = application.exec();
    kalvuna::FinishThumbnailDecodes(1000);
    return code;
}
