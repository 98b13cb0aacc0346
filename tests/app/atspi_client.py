#!/usr/bin/python3
# A screen reader's view of a program over AT-SPI, for tst_atspi: "names APP" prints the role,
# name, description and text of every object of the application, one JSON object a line;
# "press APP NAME" performs the first action of the object of that name and prints "returned"
# once the call has come back; "events APP" prints "listening", then the role, name and text of
# every text change the application sends, until a text holds "stop-listening".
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


def listen(name):
    def heard(event):
        if event.host_application is None or event.host_application.name != name:
            return
        text = event.any_data if isinstance(event.any_data, str) else ""
        source = event.source
        print(json.dumps({"type": event.type, "role": source.getRoleName(), "name": source.name, "text": text},
                         ensure_ascii=False), flush=True)
        if "stop-listening" in text:
            pyatspi.Registry.stop()

    pyatspi.Registry.registerEventListener(heard, "object:text-changed")
    print("listening", flush=True)
    pyatspi.Registry.start()


def main():
    mode, name = sys.argv[1], sys.argv[2]
    if mode == "events":
        listen(name)
        return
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
