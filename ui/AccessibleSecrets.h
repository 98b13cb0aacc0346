#pragma once

class QLineEdit;
class QWidget;

namespace kalvuna {

// What never reaches the accessibility bus. A password field's accessible text withholds its
// text, but Qt's events of its changes carry the text itself, to every program on the bus that
// listens (a screen reader, or any other): from now on such events are dropped, as is every event
// of a control kept off the bus, and the rest go on as before. The window does it once it is built.
void WithholdSecretsFromAccessibility();

// A control that is never shown and only holds what a command keeps between its steps (the next
// page's address, with the token in it): no accessible tree lists it, no event of it goes out,
// and a line edit's text is withheld as a password field's from one that asks for the control
// by its path on the bus.
void KeepOffAccessibilityBus(QWidget *hidden);
void KeepOffAccessibilityBus(QLineEdit *hidden);

} // namespace kalvuna
