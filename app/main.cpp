#include "app/Unit1.h"

#include <QApplication>

int main(int argc, char **argv)
{
    // The program takes no command line: Qt is shown only the program's name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    kalvuna::TForm1 form;
    kalvuna::Form1 = &form;
    form.show();
    return application.exec();
}
