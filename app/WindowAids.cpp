#include "app/WindowAids.h"

#include "app/EndNotice.h"
#include "app/HelpMenu.h"
#include "app/ProgramTexts.h"
#include "app/Unit1.h"
#include "ui/AccessibleCalls.h"
#include "ui/AccessibleSecrets.h"
#include "ui/StatusLine.h"
#include "ui/WindowKeys.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>

namespace kalvuna {

void ShowAsTheProgram(QWidget *window)
{
    const QString id = QStringLiteral("org.kalvuna.Kalvuna");
    // Wayland takes the icon from the installed desktop entry of this name.
    QGuiApplication::setDesktopFileName(id);
    QIcon builtIn;
    for (const char *size : {"48", "256"})
        builtIn.addFile(QStringLiteral(":/icons/%1/%2.png").arg(QLatin1String(size), id));
    window->setWindowIcon(QIcon::fromTheme(id, builtIn));
}

void AddWindowAids(TForm1 &form, const FormOptions &options)
{
    ShowAsTheProgram(&form);
    // About 190 pixels wide, beside the panel's controls.
    form.StatusLabel1->setContentsMargins(5, 4, 5, 0);
    new StatusLine(&form, form.StatusLabel1, [] { return ProgramTitle; });
    new EndNotice(&form, options.noticeAfterMs, [label = form.StatusLabel1] { return label->text(); });
    HelpMenu::Add(form.MainMenu1, &form);
    NameByLabel(form.Edit2, form.Label1);
    NameByLabel(form.Edit3, form.Label2);
    PressWithEnter({form.Button1, form.Button2, form.Button3});
    SwitchTabsFromAnywhere(&form, form.PageControl1);
    WatchAccessibleCalls();
    // Edit3's changes, whose events would carry the token.
    WithholdSecretsFromAccessibility();
}

} // namespace kalvuna
