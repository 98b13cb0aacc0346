#pragma once

#include <QAccessible>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kalvuna::test {

// The objects of an accessible tree, from its root down, as a screen reader walks it.
inline QList<QAccessibleInterface *> AccessibleObjects(QAccessibleInterface *root, int depth = 0)
{
    QList<QAccessibleInterface *> objects;
    if (!root || depth > 40)
        return objects;
    objects << root;
    for (int i = 0; i < root->childCount(); ++i)
        objects << AccessibleObjects(root->child(i), depth + 1);
    return objects;
}

// Every text the tree gives the accessibility bus: names, values, descriptions, help and the
// whole text of each text interface.
inline QStringList AccessibleTexts(QAccessibleInterface *root)
{
    QStringList texts;
    for (QAccessibleInterface *object : AccessibleObjects(root)) {
        for (QAccessible::Text kind :
             {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help})
            texts << object->text(kind);
        if (QAccessibleTextInterface *text = object->textInterface())
            texts << text->text(0, text->characterCount());
    }
    return texts;
}

// Whether one of the tree's objects stands for the object.
inline bool InAccessibleTree(QAccessibleInterface *root, const QObject *object)
{
    for (QAccessibleInterface *each : AccessibleObjects(root)) {
        if (each->object() == object)
            return true;
    }
    return false;
}

} // namespace kalvuna::test
