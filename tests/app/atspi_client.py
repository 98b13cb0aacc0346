#!/usr/bin/python3
# A screen reader's view of a program over AT-SPI, for tst_atspi: "names APP" prints the role,
# name, description and text of every object of the application, one JSON object a line;
# "press APP NAME" performs the first action of the object of that name and prints "returned"
# once the call has come back.
import json
import sys

import pyatspi


def application(name):
    for _ in range(100):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        import time
        time.sleep(0.1)
    sys.exit("no application " + name)


def walk(node, depth=0):
    yield node
    if depth > 30:
        return
    for child in node:
        if child is not None:
            yield from walk(child, depth + 1)


def main():
    mode, name = sys.argv[1], sys.argv[2]
    app = application(name)
    if mode == "names":
        for node in walk(app):
            entry = {"role": node.getRoleName(), "name": node.name, "description": node.description}
            try:
                text = node.queryText()
                entry["text"] = text.getText(0, -1)
            except NotImplementedError:
                pass
            print(json.dumps(entry, ensure_ascii=False))
        return
    wanted = sys.argv[3]
    for node in walk(app):
        if node.name == wanted:
            node.queryAction().doAction(0)
            print("returned", flush=True)
            return
    sys.exit("nothing named " + wanted)


main()
