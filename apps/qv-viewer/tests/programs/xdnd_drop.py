#!/usr/bin/python3
"""Drops files onto the X window at a point of the screen, as a file manager
does when its user lets go of a dragged file there: the XDND protocol from a
plain X client, offering the files as text/uri-list.

    xdnd_drop.py [--out FILE] [--paths-from FILE] ROOT_X ROOT_Y [PATH...]

Started by a Windows test under Wine, it gets no pipes of its parent: --out
names a file that takes everything it prints, and --paths-from a file with the
paths to drop, one a line, so that no locale on the way changes a Chinese
name. Exits 0 once the target said it finished the drop and took it, non-zero
with the reason otherwise.
"""
import argparse
import os
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display, error
from Xlib.protocol import event

highest_version = 5
time_limit = 20.0


class DropFailed(Exception):
    pass


def file_uri(path):
    # Everything but the unreserved characters and "/" percent-encoded, from
    # the path's own bytes: a space or a Chinese name stays one URI.
    return "file://" + urllib.parse.quote(os.fsencode(path), safe="/")


def uri_list(paths):
    return "".join(file_uri(path) + "\r\n" for path in paths).encode("ascii")


def contains(window, root, x, y):
    try:
        attributes = window.get_attributes()
        if attributes.map_state != X.IsViewable:
            return False
        geometry = window.get_geometry()
        origin = root.translate_coords(window, 0, 0)
    except error.XError:
        return False
    left, top = origin.x, origin.y
    return left <= x < left + geometry.width and top <= y < top + geometry.height


def version_of(window, atoms):
    try:
        aware = window.get_full_property(atoms["XdndAware"], Xatom.ATOM)
    except error.XError:
        return None
    return None if aware is None or len(aware.value) == 0 else int(aware.value[0])


def drop_target(root, x, y, atoms):
    """The XdndAware window under (x, y): the top-most top-level window there,
    or the first window below it on the way down to the point."""
    for top_level in reversed(root.query_tree().children):  # top-most first
        if not contains(top_level, root, x, y):
            continue
        window = top_level
        while window is not None:
            version = version_of(window, atoms)
            if version is not None:
                return window, version
            below = [child for child in reversed(window.query_tree().children) if contains(child, root, x, y)]
            window = below[0] if below else None
        raise DropFailed(f"the window 0x{top_level.id:x} under {x},{y} takes no drops (no XdndAware)")
    raise DropFailed(f"no window under {x},{y}")


def client_message(target, kind, data):
    return event.ClientMessage(window=target, client_type=kind, data=(32, (data + [0] * 5)[:5]))


def answer_request(request, data, atoms, out):
    """Gives the requestor the uri-list (or the list of types) it asked for."""
    prop = request.property or request.target
    if request.target == atoms["text/uri-list"]:
        request.requestor.change_property(prop, request.target, 8, data)
    elif request.target == atoms["TARGETS"]:
        request.requestor.change_property(prop, Xatom.ATOM, 32, [atoms["TARGETS"], atoms["text/uri-list"]])
    else:
        print(f"refused the type {request.target}", file=out)
        prop = X.NONE
    notify = event.SelectionNotify(time=request.time, requestor=request.requestor, selection=request.selection,
                                   target=request.target, property=prop)
    request.requestor.send_event(notify)


def drop(x, y, paths, out):
    screen = display.Display()
    root = screen.screen().root
    names = ["XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop", "XdndFinished",
             "XdndLeave", "XdndActionCopy", "text/uri-list", "TARGETS"]
    atoms = {name: screen.intern_atom(name) for name in names}
    data = uri_list(paths)

    target, target_version = drop_target(root, x, y, atoms)
    version = min(target_version, highest_version)
    print(f"target 0x{target.id:x}, XDND version {target_version}", file=out)

    source = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent, override_redirect=True)
    source.set_selection_owner(atoms["XdndSelection"], X.CurrentTime)
    if screen.get_selection_owner(atoms["XdndSelection"]) != source:
        raise DropFailed("could not own XdndSelection")

    def send(kind, fields):
        target.send_event(client_message(target, atoms[kind], [source.id] + fields))
        screen.flush()

    send("XdndEnter", [version << 24, atoms["text/uri-list"], 0, 0])
    send("XdndPosition", [0, (x << 16) | y, X.CurrentTime, atoms["XdndActionCopy"]])

    dropped = False
    end = time.monotonic() + time_limit
    while time.monotonic() < end:
        if screen.pending_events() == 0:
            time.sleep(0.01)
            continue
        ev = screen.next_event()
        if ev.type == X.SelectionRequest:
            answer_request(ev, data, atoms, out)
            screen.flush()
        elif ev.type == X.ClientMessage and ev.client_type == atoms["XdndStatus"]:
            accepted = ev.data[1][1] & 1
            print(f"status: {'accepted' if accepted else 'refused'}", file=out)
            if not accepted:
                send("XdndLeave", [0, 0, 0, 0])
                raise DropFailed(f"the window at {x},{y} refused the drop")
            if not dropped:
                send("XdndDrop", [0, X.CurrentTime, 0, 0])
                dropped = True
        elif ev.type == X.ClientMessage and ev.client_type == atoms["XdndFinished"]:
            # Before version 5 the target does not say whether it took the drop.
            took = version < 5 or ev.data[1][1] & 1
            print(f"finished: {'taken' if took else 'not taken'}", file=out)
            if not took:
                raise DropFailed("the target finished without taking the drop")
            return
    if not dropped:
        send("XdndLeave", [0, 0, 0, 0])
        raise DropFailed(f"no XdndStatus within {time_limit:.0f} s")
    raise DropFailed(f"no XdndFinished within {time_limit:.0f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", help="the file that takes the output")
    parser.add_argument("x", type=int)
    parser.add_argument("y", type=int)
    parser.add_argument("--paths-from", help="a UTF-8 file with the paths to drop, one a line")
    parser.add_argument("paths", nargs="*")
    arguments = parser.parse_args()
    out = open(arguments.out, "w", encoding="utf-8") if arguments.out else sys.stdout
    code = 0
    try:
        paths = [os.fsencode(path) for path in arguments.paths]
        if arguments.paths_from:
            with open(arguments.paths_from, "rb") as lines:
                paths += [line.rstrip(b"\r\n") for line in lines if line.strip()]
        if not paths:
            raise DropFailed("no paths to drop")
        drop(arguments.x, arguments.y, paths, out)
        print("dropped", file=out)
    except (DropFailed, error.XError, OSError) as failure:
        print(f"drop failed: {failure}", file=out)
        code = 1
    print(f"xdnd: exit {code}", file=out, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
